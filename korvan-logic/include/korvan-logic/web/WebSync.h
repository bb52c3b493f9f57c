#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/web/Endpoint.h"

namespace korvan::core {
class AppComponents;
}

namespace korvan::web {

using ApplicationFunction = std::function<OutgoingResponsePtr(core::AppComponents*)>;

// Which of the hand-off's places a call may take.
enum class HandOffPlace {
    kOrdinary,
    // A step of a login: kept while its address holds fewer than
    // WebSync::kKeptPerAddress kept calls waiting and its network fewer than
    // WebSync::kKeptPerNetwork; beyond, an ordinary call.
    kLoginStep,
    // A logged-in session's call.
    kKept,
    // Placed whatever the places hold, and never gives way: the logout of
    // a logged-in session, which a page may try only once.
    kAlways,
};

// Who asks, for the order of turns and the shares: the network (an IPv4
// /24, an IPv6 /64) and the address within it; empty for the instrument's
// own callers.
struct HandOffCaller {
    std::string network;
    std::string address;
    HandOffPlace place = HandOffPlace::kOrdinary;
};

// Hands the work of web requests from the network threads to the main loop.
// One work at a time: calls take turns in the order they arrive, except that
// the next turn goes to the first call of the network with the fewest calls
// waiting, and within it of the address with the fewest (one address's calls
// keep their order; a network or an address that queues many does not put
// them all before another's one), and a call's work starts only after the
// previous call has been answered and its work has ended.
//
// A call waits up to 5 s from the start of its turn for the main loop to start
// the work, then up to its time-out more for the work to end; either wait
// running out answers 500 with no body. The work still runs later, and the
// next call's turn begins only when it has ended (its answer is dropped). An
// exception leaving the work reaches the caller instead of an answer.
//
// The inactivity timer is a main-loop object and is touched on the main loop
// only: an activity work restarts the count-down before it runs; a work that
// suspends the timer disables it while it runs and enables it again afterwards
// if it was enabled before.
//
// A work that answers with Response::Aside ends its turn at once; its task
// runs on the hand-off's side thread, one after another, and answers the call.
//
// Nothing blocks a network thread: Submit returns at once and its completion
// is called later, on the main loop or the watchdog thread. InvokeFunction is
// the blocking form; never call it on the main loop (the work could not start).
class WebSync {
public:
    using Place = HandOffPlace;
    using Caller = HandOffCaller;

    static constexpr std::chrono::milliseconds kStartTimeout{5000};
    // Calls waiting for their turn beyond this are answered 503 at once.
    static constexpr std::size_t kMaxWaitingCalls = 256;
    // Of those places, this many only kept calls take (the steps of a login,
    // the calls of logged-in sessions): no flood of other calls fills them.
    static constexpr std::size_t kKeptPlaces = 64;
    // What of them the steps of a login from one address, and from one
    // network, may hold: a flood of login steps from a few addresses leaves
    // the rest to other people's logins.
    static constexpr std::size_t kKeptPerAddress = 2;
    static constexpr std::size_t kKeptPerNetwork = 8;

    using Completion = std::function<void(OutgoingResponsePtr response, std::exception_ptr error)>;

    // Keeps the registry without owning it: the registry reaches the web server
    // through the user manager's mesh service.
    explicit WebSync(std::shared_ptr<core::AppComponents> components);
    ~WebSync();
    WebSync(const WebSync&) = delete;
    WebSync& operator=(const WebSync&) = delete;

    // When the call's places are all taken, the newest waiting call of the
    // address with the most calls waiting, in the network with the most,
    // gives its place up (answered 503) if they have more waiting than this
    // call's; otherwise this call is answered 503. A kept call takes the place
    // of a call that is not kept first.
    void Submit(ApplicationFunction function, std::string name, bool countsAsActivity, bool suspendInactivityTimer,
                std::optional<std::chrono::nanoseconds> timeout, Completion completion, Caller caller = {});

    OutgoingResponsePtr InvokeFunction(const ApplicationFunction& function, const std::string& name,
                                       bool countsAsActivity, bool suspendInactivityTimer,
                                       std::optional<std::chrono::nanoseconds> timeout);

    std::shared_ptr<core::AppComponents> GetComponents() const;
    // Calls waiting for their turn (not the one whose turn it is).
    std::size_t WaitingCount() const;

    // Answers every waiting call 503 (aside tasks not begun included) and
    // refuses new ones; a work already started on the main loop, and an aside
    // task already running, finish. Called on the main loop.
    void Close();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace korvan::web
