#include "korvan-logic/web/WebSync.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <glib.h>

#include "kesto-utils/ChildProcesses.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/util/InactivityTimer.h"
#include "web/NetworkShares.h"

namespace korvan::web {

namespace {

using Clock = std::chrono::steady_clock;
// The main loop runs further waiting works in the same dispatch for at most
// this long, then lets its other sources in.
constexpr auto kBatchBudget = std::chrono::milliseconds(2);

}  // namespace

struct WebSync::Shared : std::enable_shared_from_this<WebSync::Shared> {
    struct Call {
        ApplicationFunction function;
        std::string name;
        bool countsAsActivity = true;
        bool suspendsInactivity = false;
        std::optional<Clock::duration> timeout;
        WebSync::Completion completion;
        // Who asked; empty for the instrument's own callers.
        CallSource source;
        WebSync::Place place = WebSync::Place::kOrdinary;
        // Holds a place no other call may take (decided when it is placed).
        bool kept = false;

        // Guarded by Shared::mutex.
        Clock::time_point turnStart;
        bool started = false;
        bool done = false;
        bool answered = false;
        bool cancelled = false;
        bool waitLogged = false;
    };

    std::weak_ptr<core::AppComponents> components;

    std::mutex mutex;
    std::condition_variable watchdogWake;
    // When the watchdog wakes by itself next (max: not before it is woken).
    // A call whose deadline comes later needs no wake-up: the watchdog looks
    // at whichever call has the turn whenever it wakes.
    Clock::time_point watchdogUntil = Clock::time_point::max();
    std::deque<std::shared_ptr<Call>> waiting;
    // Calls waiting, and kept calls waiting, by network and address.
    SourceCounts waitingBy;
    SourceCounts keptBy;
    // Waiting calls that are not kept.
    std::size_t unkeptWaiting = 0;
    // The call whose turn it is: its caller has no answer yet.
    std::shared_ptr<Call> active;
    // The call posted to the main loop whose work has not ended (it may have
    // been answered already, after a time-out).
    std::shared_ptr<Call> running;
    bool closed = false;
    // Closed by Close: the server has stopped, and what the steps use goes
    // next (the controller among them). The exit's ask alone closes the
    // hand-off without this: the program's objects stay until Close.
    bool stopped = false;
    // Closed because the program ends: a long part or side task still running
    // then is left to end on its thread rather than waited for.
    bool exiting = false;
    std::thread watchdog;
    // The long part of the call whose turn it is, when its work went off the loop.
    std::thread offLoop;
    // Tasks of calls whose work answered with Response::Aside, in order, and
    // the thread that runs them (started with the first).
    struct AsideCall {
        AsideTask task;
        WebSync::Completion completion;
    };
    std::deque<AsideCall> asideCalls;
    std::condition_variable asideWake;
    std::thread aside;
    // Refused calls: once per reason and minute.
    kesto::RefusalLog refusals;

    ~Shared()
    {
        if (aside.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                closed = true;
            }
            asideWake.notify_all();
            if (aside.get_id() == std::this_thread::get_id()) {
                aside.detach();
            } else {
                aside.join();
            }
        }
        // The last reference may be the off-loop thread's own, on that thread.
        if (offLoop.joinable()) {
            if (offLoop.get_id() == std::this_thread::get_id()) {
                offLoop.detach();
            } else {
                offLoop.join();
            }
        }
    }

    using Answer = std::pair<WebSync::Completion, OutgoingResponsePtr>;

    // Under the lock: whether a step of a login is kept, by what its address
    // and its network hold of the kept places.
    bool KeptLocked(const Call& call) const
    {
        switch (call.place) {
        case WebSync::Place::kOrdinary: return false;
        case WebSync::Place::kKept:
        case WebSync::Place::kAlways: return true;
        case WebSync::Place::kLoginStep: break;
        }
        const auto [network, address] = keptBy.Of(call.source);
        return address < WebSync::kKeptPerAddress && network < WebSync::kKeptPerNetwork;
    }

    void AddWaitingLocked(const std::shared_ptr<Call>& call)
    {
        waiting.push_back(call);
        waitingBy.Add(call->source);
        if (call->kept) {
            keptBy.Add(call->source);
        } else {
            ++unkeptWaiting;
        }
    }

    void RemoveWaitingLocked(std::deque<std::shared_ptr<Call>>::iterator entry)
    {
        const auto& call = **entry;
        waitingBy.Remove(call.source);
        if (call.kept) {
            keptBy.Remove(call.source);
        } else {
            --unkeptWaiting;
        }
        waiting.erase(entry);
    }

    // Under the lock: true when the call finds a place, maybe one that a
    // waiting call gives up (its completion then in refused).
    bool PlaceLocked(const Call& call, WebSync::Completion& refused)
    {
        if (call.place == WebSync::Place::kAlways) {
            return true;
        }
        const bool unkeptFull = unkeptWaiting >= WebSync::kMaxWaitingCalls - WebSync::kKeptPlaces;
        if (waiting.size() < WebSync::kMaxWaitingCalls && (call.kept || !unkeptFull)) {
            return true;
        }
        // The calls that may give way: to a call that is not kept, with their
        // places full, those that are not kept; to a kept call, those that are
        // not kept before any kept one, whatever their source.
        enum class From { kUnkept, kAny, kKept };
        const From from = call.kept ? (unkeptWaiting > 0 ? From::kUnkept : From::kKept)
                                    : (unkeptFull ? From::kUnkept : From::kAny);
        const auto mayGive = [from](const std::shared_ptr<Call>& given) {
            return given->place != WebSync::Place::kAlways &&
                   (from == From::kAny || given->kept == (from == From::kKept));
        };
        const auto given = GivingWay(
            waiting.begin(), waiting.end(), call.source, call.kept && from == From::kUnkept,
            [](const std::shared_ptr<Call>& waitingCall) -> const CallSource& { return waitingCall->source; }, mayGive);
        if (given == waiting.end()) {
            return false;
        }
        (*given)->answered = true;
        refused = std::move((*given)->completion);
        (*given)->completion = nullptr;
        RemoveWaitingLocked(given);
        return true;
    }

    // Under the lock: starts the next call's turn when nothing is in the way.
    // Returns the call to run, which the caller posts or runs.
    std::shared_ptr<Call> AdvanceLocked()
    {
        if (active || closed || waiting.empty()) {
            return nullptr;
        }
        if (running && !running->done) {
            auto& next = waiting.front();
            if (!next->waitLogged) {
                next->waitLogged = true;
                LOG(WARNING) << "Waiting for previouse function to finish before starting " << next->name;
            }
            return nullptr;
        }
        // The first call of the network with the fewest calls waiting, and
        // within it of the address with the fewest: a network or an address
        // that queues many calls has its next one run after another's single
        // call, not all of them before it. One address's calls keep their
        // order. With one address waiting that is its first call, found
        // without a look at each waiting call's source; else the search ends
        // at the first call of the lowest count.
        const auto chosen = waitingBy.AddressCount() == 1
                                ? waiting.begin()
                                : FewestFirst(
                                      waiting.begin(), waiting.end(),
                                      [this](const std::shared_ptr<Call>& candidate) {
                                          return waitingBy.Of(candidate->source);
                                      },
                                      waitingBy.Lowest());
        auto call = *chosen;
        RemoveWaitingLocked(chosen);
        call->turnStart = Clock::now();
        active = call;
        running = call;
        if (call->turnStart + kStartTimeout < watchdogUntil) {
            watchdogWake.notify_all();
        }
        return call;
    }

    void Post(const std::shared_ptr<Call>& call, int priority = G_PRIORITY_DEFAULT)
    {
        struct Posted {
            std::shared_ptr<Shared> shared;
            std::shared_ptr<Call> call;
        };
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, priority);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* posted = static_cast<Posted*>(data);
                posted->shared->RunOnMainLoop(posted->call);
                return G_SOURCE_REMOVE;
            },
            new Posted{shared_from_this(), call}, [](gpointer data) { delete static_cast<Posted*>(data); });
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }

    void RunOnMainLoop(std::shared_ptr<Call> call)
    {
        const auto batchStart = Clock::now();
        while (call) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // No work begins after the close: a long part would start a
                // thread that nothing joins any more, still reading the trail
                // while the program's objects and its log go at the exit. Every
                // call has its answer by then.
                if (call->cancelled || closed) {
                    return;
                }
                call->started = true;
            }
            auto result = RunWork(*call);
            if (result.response && !result.error && result.response->offLoop) {
                // The call keeps its turn until its step has run.
                StartOffLoop(call, std::move(result.response->offLoop), std::move(result.response->offLoopEnd),
                             std::move(result.suspendedTimer));
                return;
            }
            if (result.suspendedTimer) {
                result.suspendedTimer->Enable();
            }
            auto next = EndCall(call, std::move(result.response), std::move(result.error));
            if (next && Clock::now() - batchStart > kBatchBudget) {
                // The loop has run works for its budget: the next batch waits
                // behind the loop's own idle tasks as well as its other
                // sources, so that a flood of calls that keeps the line full
                // never starves them (the instrument's steps back to its menu
                // after a logout among them).
                Post(next, G_PRIORITY_DEFAULT_IDLE);
                return;
            }
            call = std::move(next);
        }
    }

    // Marks the call's work ended, answers it unless the watchdog did, and
    // gives the next call to run.
    std::shared_ptr<Call> EndCall(const std::shared_ptr<Call>& call, OutgoingResponsePtr response,
                                  std::exception_ptr error)
    {
        std::shared_ptr<Call> next;
        WebSync::Completion completion;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            call->done = true;
            if (!call->answered) {
                call->answered = true;
                completion = std::move(call->completion);
            }
            call->completion = nullptr;
            if (active == call) {
                active.reset();
            }
            if (running == call) {
                running.reset();
            }
            next = AdvanceLocked();
        }
        if (completion && response && !error && response->aside) {
            RunAside(std::move(response->aside), std::move(completion));
        } else if (completion) {
            completion(std::move(response), std::move(error));
        }
        return next;
    }

    // The call's turn has ended; its task runs on the side thread, which
    // answers it.
    void RunAside(AsideTask task, WebSync::Completion completion)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (!closed) {
                asideCalls.push_back({std::move(task), std::move(completion)});
                if (!aside.joinable()) {
                    // The thread holds the hand-off, which it may outlive at the exit.
                    aside = std::thread([self = shared_from_this()] { self->RunAsideCalls(); });
                }
                asideWake.notify_all();
                return;
            }
        }
        completion(Response::Empty(503), nullptr);
    }

    // Runs until the hand-off closes; Close answers the tasks not begun.
    void RunAsideCalls()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            asideWake.wait(lock, [this] { return closed || !asideCalls.empty(); });
            if (closed) {
                return;
            }
            auto call = std::move(asideCalls.front());
            asideCalls.pop_front();
            lock.unlock();
            auto work = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kWebSideTask,
                                                                [this] { CloseForExit(); });
            OutgoingResponsePtr response;
            std::exception_ptr error;
            try {
                response = call.task();
            } catch (...) {
                error = std::current_exception();
            }
            call.task = nullptr;
            call.completion(std::move(response), std::move(error));
            call.completion = nullptr;
            work.End();
            lock.lock();
        }
    }

    // The program ends: no further long part or side task starts (the thread
    // holds this object while its work is registered).
    void CloseForExit()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            exiting = true;
        }
        asideWake.notify_all();
        watchdogWake.notify_all();
    }

    // Joins the thread, or at the exit leaves it to end on its own (it holds
    // what it uses).
    static void EndThread(std::thread& thread, bool leave)
    {
        if (!thread.joinable()) {
            return;
        }
        if (leave) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    // Joins the off-loop thread when there is one. Called on the main loop
    // when its step runs: the thread's last act was to post that step, so the
    // wait is for its return alone.
    void JoinOffLoop()
    {
        std::thread finished;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            finished = std::move(offLoop);
        }
        if (finished.joinable()) {
            finished.join();
        }
    }

    void StartOffLoop(const std::shared_ptr<Call>& call, OffLoopTask task, std::function<void()> askToEnd,
                      std::shared_ptr<kesto::InactivityTimer> timer)
    {
        // A previous call's thread has handed over its step already.
        JoinOffLoop();
        // The programs the long part runs (a report export's "zip") end with
        // the exit's ask as well: the part would otherwise wait for them past
        // the exit's bound.
        auto children = std::make_shared<kesto::ChildProcesses>();
        // Asked at once when the exit has asked already, which closes the hand-off.
        auto work = std::make_shared<kesto::OffLoopWorks::Registration>(kesto::OffLoopWorks::Program().Begin(
            kesto::OffLoopKind::kWebWork, [shared = this, ask = std::move(askToEnd), children] {
                shared->CloseForExit();
                children->End();
                if (ask) {
                    ask();
                }
            }));
        {
            // Started and kept under the lock that the close takes: a close
            // either finds the thread to join, or the part does not start.
            const std::lock_guard<std::mutex> lock(mutex);
            if (!closed) {
                offLoop = std::thread([self = shared_from_this(), call, task = std::move(task), timer, children,
                                       work]() mutable {
                    const kesto::ChildProcesses::Scope scope(children);
                    MainLoopStep step;
                    std::exception_ptr error;
                    try {
                        step = task();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    self->PostStep(call, std::move(task), std::move(step), std::move(error), std::move(timer));
                    // Ended here, not when the lambda goes: what it captured may be
                    // released by the main loop's step, after the exit stopped waiting.
                    work->End();
                });
                return;
            }
        }
        // After the close nothing would join a new thread.
        work->End();
        task = nullptr;
        if (timer) {
            timer->Enable();
        }
        if (auto next = EndCall(call, Response::Empty(503), nullptr)) {
            Post(next);
        }
    }

    // Runs the step of an off-loop work on the main loop. The task goes along
    // so that what it captured is released there too.
    void PostStep(std::shared_ptr<Call> call, OffLoopTask task, MainLoopStep step, std::exception_ptr error,
                  std::shared_ptr<kesto::InactivityTimer> timer)
    {
        struct Posted {
            std::shared_ptr<Shared> shared;
            std::shared_ptr<Call> call;
            OffLoopTask task;
            MainLoopStep step;
            std::exception_ptr error;
            std::shared_ptr<kesto::InactivityTimer> timer;
        };
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* posted = static_cast<Posted*>(data);
                posted->shared->RunStep(*posted);
                return G_SOURCE_REMOVE;
            },
            new Posted{shared_from_this(), std::move(call), std::move(task), std::move(step), std::move(error),
                       std::move(timer)},
            [](gpointer data) { delete static_cast<Posted*>(data); });
        g_source_attach(source, g_main_context_default());
        g_source_unref(source);
    }

    template <typename Posted>
    void RunStep(Posted& posted)
    {
        // The thread that posted this step is done: joined now, not at the
        // next hand-off or at close, which may never come.
        JoinOffLoop();
        OutgoingResponsePtr response;
        std::exception_ptr error = posted.error;
        // A step that comes after Close does not run: the call has no answer
        // yet but 503, and what the step would use goes next (the controller
        // is taken away before the loop stops for good). A step that comes
        // after the exit's ask but before Close still runs: its objects are
        // all there, and it answers and records what its long part did (an
        // export cut off by the exit tells its failure); a further long part
        // is refused all the same.
        const bool stoppedNow = [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            return stopped;
        }();
        if (!error) {
            const auto registry = components.lock();
            if (!registry || stoppedNow) {
                response = Response::Empty(503);
            } else if (posted.step) {
                try {
                    response = posted.step(registry.get());
                } catch (...) {
                    error = std::current_exception();
                }
            }
        }
        posted.step = nullptr;
        posted.task = nullptr;
        if (response && !error && response->offLoop) {
            // A step may hand a further long part off; the call keeps its turn.
            StartOffLoop(posted.call, std::move(response->offLoop), std::move(response->offLoopEnd),
                         std::move(posted.timer));
            return;
        }
        if (posted.timer) {
            posted.timer->Enable();
        }
        if (auto next = EndCall(posted.call, std::move(response), std::move(error))) {
            Post(next);
        }
    }

    struct WorkResult {
        OutgoingResponsePtr response;
        std::exception_ptr error;
        // Disabled for the work; enabled again by whoever ends it.
        std::shared_ptr<kesto::InactivityTimer> suspendedTimer;
    };

    WorkResult RunWork(Call& call)
    {
        const auto registry = components.lock();
        if (!registry) {
            return {Response::Empty(503), nullptr, nullptr};
        }
        if (call.countsAsActivity) {
            if (const auto controller = registry->GetAppController()) {
                controller->ResetInactivityTimer();
            }
        }
        auto timer = call.suspendsInactivity ? registry->GetInactivityTimer() : nullptr;
        if (timer && timer->IsEnabled()) {
            timer->Disable();
        } else {
            timer = nullptr;
        }
        WorkResult result;
        try {
            result.response = call.function(registry.get());
        } catch (...) {
            result.error = std::current_exception();
        }
        result.suspendedTimer = std::move(timer);
        // The work's captures (request, body) are released here, on the main loop.
        call.function = nullptr;
        return result;
    }

    void Watch()
    {
        const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kWebWatchdog);
        std::unique_lock<std::mutex> lock(mutex);
        while (!closed) {
            if (!active) {
                watchdogUntil = Clock::time_point::max();
                watchdogWake.wait(lock);
                continue;
            }
            const auto call = active;
            const auto startDeadline = call->turnStart + kStartTimeout;
            std::optional<Clock::time_point> deadline = startDeadline;
            if (call->started) {
                deadline = call->timeout ? std::optional(startDeadline + *call->timeout) : std::nullopt;
            }
            if (!deadline) {
                watchdogUntil = Clock::time_point::max();
                watchdogWake.wait(lock);
                continue;
            }
            watchdogUntil = *deadline;
            if (watchdogWake.wait_until(lock, *deadline) != std::cv_status::timeout || active != call ||
                call->done) {
                continue;
            }
            if (!call->started && Clock::now() >= startDeadline) {
                LOG(ERROR) << "Execution of function " << call->name << "() never started!";
                // Its caller is told it failed and may send it again: the work
                // never runs later (the loop's turn that comes to it finds it
                // cancelled), and the next call does not wait for it.
                call->cancelled = true;
                if (running == call) {
                    running.reset();
                }
            } else if (call->started) {
                // Woken for the start deadline of a call that has started since:
                // its own time limit, if it has one, is what counts now.
                if (!call->timeout || Clock::now() < startDeadline + *call->timeout) {
                    continue;
                }
                LOG(ERROR) << "Execution of function " << call->name
                           << "() takes longer than expected! - returning error!";
            } else {
                continue;
            }
            call->answered = true;
            auto completion = std::move(call->completion);
            call->completion = nullptr;
            active.reset();
            auto next = AdvanceLocked();
            lock.unlock();
            if (completion) {
                completion(Response::Empty(500), nullptr);
            }
            if (next) {
                Post(next);
            }
            lock.lock();
        }
    }
};

WebSync::WebSync(std::shared_ptr<core::AppComponents> components) : shared_(std::make_shared<Shared>())
{
    shared_->components = components;
    shared_->watchdog = std::thread([shared = shared_.get()] { shared->Watch(); });
}

WebSync::~WebSync()
{
    Close();
}

std::shared_ptr<core::AppComponents> WebSync::GetComponents() const
{
    return shared_->components.lock();
}

std::size_t WebSync::WaitingCount() const
{
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->waiting.size();
}

void WebSync::Close()
{
    std::vector<Completion> refused;
    bool exiting = false;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopped = true;
        if (shared_->closed && !shared_->watchdog.joinable()) {
            return;
        }
        shared_->closed = true;
        exiting = shared_->exiting;
        for (auto& call : shared_->waiting) {
            refused.push_back(std::move(call->completion));
        }
        shared_->waiting.clear();
        shared_->waitingBy.Clear();
        shared_->keptBy.Clear();
        shared_->unkeptWaiting = 0;
        if (const auto& active = shared_->active; active && !active->started) {
            active->cancelled = true;
            active->answered = true;
            refused.push_back(std::move(active->completion));
            shared_->active.reset();
            shared_->running.reset();
        }
        for (auto& call : shared_->asideCalls) {
            refused.push_back(std::move(call.completion));
        }
        shared_->asideCalls.clear();
        shared_->watchdogWake.notify_all();
        shared_->asideWake.notify_all();
    }
    if (shared_->watchdog.joinable()) {
        shared_->watchdog.join();
    }
    // A task already running ends first (unless the program ends: the exit
    // waited for it already).
    Shared::EndThread(shared_->aside, exiting);
    // A long part still running ends first; its step finds the hand-off closed.
    std::thread offLoop;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        offLoop = std::move(shared_->offLoop);
    }
    Shared::EndThread(offLoop, exiting);
    for (auto& completion : refused) {
        if (completion) {
            completion(Response::Empty(503), nullptr);
        }
    }
}

void WebSync::Submit(ApplicationFunction function, std::string name, bool countsAsActivity,
                     bool suspendInactivityTimer, std::optional<std::chrono::nanoseconds> timeout,
                     Completion completion, Caller caller)
{
    auto call = std::make_shared<Shared::Call>();
    call->function = std::move(function);
    call->name = std::move(name);
    call->countsAsActivity = countsAsActivity;
    call->suspendsInactivity = suspendInactivityTimer;
    if (timeout) {
        call->timeout = std::chrono::duration_cast<Clock::duration>(*timeout);
    }
    call->completion = std::move(completion);
    call->source = {std::move(caller.network), std::move(caller.address)};
    call->place = caller.place;
    std::shared_ptr<Shared::Call> next;
    Completion givenUp;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        call->kept = shared_->KeptLocked(*call);
        if (!shared_->closed && shared_->PlaceLocked(*call, givenUp)) {
            shared_->AddWaitingLocked(call);
            next = shared_->AdvanceLocked();
            call = nullptr;
        }
    }
    if (givenUp) {
        if (const auto line = shared_->refusals.Note("Refused a call: its network or address holds its share of the web hand-off",
                                                     "a waiting call gave way")) {
            LOG(WARNING) << *line;
        }
        givenUp(Response::Empty(503), nullptr);
    }
    if (call) {
        if (const auto line = shared_->refusals.Note("Refused a call: the web hand-off is closed or full", call->name)) {
            LOG(WARNING) << *line;
        }
        call->completion(Response::Empty(503), nullptr);
        return;
    }
    if (next) {
        shared_->Post(next);
    }
}

OutgoingResponsePtr WebSync::InvokeFunction(const ApplicationFunction& function, const std::string& name,
                                            bool countsAsActivity, bool suspendInactivityTimer,
                                            std::optional<std::chrono::nanoseconds> timeout)
{
    auto promise = std::make_shared<std::promise<OutgoingResponsePtr>>();
    auto future = promise->get_future();
    Submit(function, name, countsAsActivity, suspendInactivityTimer, timeout,
           [promise](OutgoingResponsePtr response, std::exception_ptr error) {
               if (error) {
                   promise->set_exception(error);
               } else {
                   promise->set_value(std::move(response));
               }
           });
    return future.get();
}

}  // namespace korvan::web
