#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesto {

// The starts a piece of work makes (a procedure, the blower, the head's power)
// wait, while the work holds them, until the work's own record is known to be
// on the medium. Released, they are made in the order they were asked for;
// dropped, none is made and what the work set up for each is withdrawn.
// Without a hold on this thread a start is made at once. Holds nest: an inner
// one holds for itself. A hold belongs to the thread that made it.
class HeldStarts {
public:
    // Makes the start: its refusal text, or nothing when it is under way.
    using Start = std::function<std::optional<std::string>()>;
    // Undoes what the work set up for a start that is not to be made.
    using Withdrawal = std::function<void()>;

    HeldStarts();
    // Drops what was neither released nor dropped.
    ~HeldStarts();
    HeldStarts(const HeldStarts&) = delete;
    HeldStarts& operator=(const HeldStarts&) = delete;

    // Holds the start on this thread's innermost hold (nothing refused yet),
    // or makes it at once when there is none and gives its result. start may
    // be empty: what is held is then only the withdrawal (a change the loop
    // carries out after the work).
    static std::optional<std::string> StartOrHold(Start start, Withdrawal withdraw = {});
    // Whether a start asked for now would wait.
    static bool Holding();

    // Makes the held starts in order, outside this hold (what they start in
    // turn is made at once); the first refusal.
    std::optional<std::string> Release();
    // Makes none of them; each withdrawal runs, in reverse order.
    void Drop();

private:
    struct Held {
        Start start;
        Withdrawal withdraw;
    };
    std::vector<Held> held_;
    HeldStarts* outer_;
};

}  // namespace kesto
