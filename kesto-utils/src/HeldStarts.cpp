/*
 * Defers start callbacks while a hold exists on the calling thread: StartOrHold queues them in the
 * innermost hold, Release runs them in order, and Drop or destruction withdraws them newest first.
 * Holds nest through outer_, so they must end on their own thread in the reverse order of their
 * construction.
 */
#include "kesto-utils/HeldStarts.h"

#include <utility>

namespace kesto {

namespace {

thread_local HeldStarts* innermost = nullptr;

// This thread's innermost hold is set aside while a hold's starts run or are
// withdrawn.
class SetAside {
public:
    explicit SetAside(HeldStarts* outer) : saved_(innermost) { innermost = outer; }
    ~SetAside() { innermost = saved_; }
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;

private:
    HeldStarts* saved_;
};

}  // namespace

HeldStarts::HeldStarts() : outer_(innermost)
{
    innermost = this;
}

HeldStarts::~HeldStarts()
{
    Drop();
    innermost = outer_;
}

std::optional<std::string> HeldStarts::StartOrHold(Start start, Withdrawal withdraw)
{
    if (innermost != nullptr) {
        innermost->held_.push_back({std::move(start), std::move(withdraw)});
        return std::nullopt;
    }
    return start ? start() : std::nullopt;
}

bool HeldStarts::Holding()
{
    return innermost != nullptr;
}

std::optional<std::string> HeldStarts::Release()
{
    // With the enclosing hold made innermost, a start that itself calls StartOrHold queues there,
    // or runs at once when there is none.
    const SetAside aside(outer_);
    std::vector<Held> held;
    held.swap(held_);
    std::optional<std::string> refusal;
    for (auto& entry : held) {
        auto refused = entry.start ? entry.start() : std::nullopt;
        // A refusal does not stop the later starts; the first one is returned.
        if (refused && !refusal) {
            refusal = std::move(refused);
        }
    }
    return refusal;
}

void HeldStarts::Drop()
{
    const SetAside aside(outer_);
    std::vector<Held> held;
    held.swap(held_);
    for (auto entry = held.rbegin(); entry != held.rend(); ++entry) {
        if (entry->withdraw) {
            entry->withdraw();
        }
    }
}

}  // namespace kesto
