#pragma once

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <sigc++/sigc++.h>

#include "kesto-utils/IMainloop.h"

namespace kesto {

class TaskContext;

namespace detail {
// Logs the warning for a slot call that held the main loop too long.
void ReportSlowSlot(std::chrono::microseconds elapsed);

// One slot's call for one emission, made once: by the idle task the emission
// posted, or earlier by the work that emitted it (see SignalDeliveries).
class SlotDelivery {
public:
    explicit SlotDelivery(std::function<void()> call) : call_(std::move(call)) {}
    void Make()
    {
        if (!call_) {
            return;
        }
        // Let go of the slot and the arguments once made, whoever made it.
        const auto call = std::move(call_);
        call_ = nullptr;
        call();
    }

private:
    std::function<void()> call_;
};

// Hands the delivery to the gathering scope of this thread, if one is open.
void GatherDelivery(const std::shared_ptr<SlotDelivery>& delivery);
}  // namespace detail

// The slot calls of the signals a piece of work emits on this thread while the
// scope lives, gathered so that the work can have them made before it counts
// as done: a request's answer then follows whatever its change set off, the
// audit entries its slots write included, and those commit with the request's
// own. Each call is made once: one the scope does not make stays with the loop,
// which makes it as before; one dropped before it is made (its signal gone or
// disconnected) is not made. An inner scope gathers for itself.
class SignalDeliveries {
public:
    SignalDeliveries();
    ~SignalDeliveries();
    SignalDeliveries(const SignalDeliveries&) = delete;
    SignalDeliveries& operator=(const SignalDeliveries&) = delete;

    // Makes the gathered calls not made yet, in the order of their emissions,
    // then those they emit in turn, each in the context the loop would give it;
    // a chain of emissions that never ends is left to the loop after a bound.
    void Deliver();

private:
    friend void detail::GatherDelivery(const std::shared_ptr<detail::SlotDelivery>& delivery);

    struct Gathered {
        std::weak_ptr<detail::SlotDelivery> delivery;
        std::shared_ptr<const TaskContext> context;
    };
    std::deque<Gathered> gathered_;
    SignalDeliveries* outer_;
};

// An event source whose slots never run inside the emitter: every emission posts
// one idle task per connected slot on the main loop, newest connection first.
// Each task carries its own copies of the slot and the arguments, so emitting a
// temporary or a local object is safe.
template <typename... Args>
class Signal {
public:
    using SlotKey = std::uint64_t;
    using SlotType = sigc::slot<void(Args...)>;

    explicit Signal(std::shared_ptr<IMainloop> mainloop) : mainloop_(std::move(mainloop)) {}

    Signal(const Signal& other) : mainloop_(other.mainloop_), nextKey_(other.nextKey_), enabled_(other.enabled_)
    {
        // Each slot is copied, in the same order.
        auto last = connections_.before_begin();
        for (const auto& [key, slot] : other.connections_) {
            last = connections_.emplace_after(last, key, std::make_shared<SlotType>(*slot));
        }
    }
    Signal& operator=(const Signal&) = delete;

    ~Signal()
    {
        pendingTasks_.clear();
        connections_.clear();
    }

    SlotKey Connect(const SlotType& slot)
    {
        const SlotKey key = nextKey_++;
        connections_.emplace_front(key, std::make_shared<SlotType>(slot));
        return key;
    }

    // Removes the connection of key and every delivery of it not yet run, so an
    // emission made before the call is not delivered after it. An unknown key does
    // nothing.
    void Disconnect(SlotKey key)
    {
        connections_.remove_if([key](const Connection& connection) { return connection.first == key; });
        std::erase_if(pendingTasks_, [key](const PendingTask& task) { return task.first == key; });
    }

    void Enable() { enabled_ = true; }
    void Disable() { enabled_ = false; }
    bool IsEnabled() const { return enabled_; }

    void Emit(Args... args)
    {
        if (!enabled_) {
            return;
        }
        connections_.remove_if([](const Connection& connection) { return connection.second->empty(); });
        DropFinishedTasks();
        for (const auto& [key, slot] : connections_) {
            PostSlotCall(key, slot, args...);
        }
    }

    void CreateTaskForSlot(SlotKey key, const SlotType& slot, Args... args)
    {
        PostSlotCall(key, std::make_shared<SlotType>(slot), args...);
    }

private:
    // A task shares its connection's slot rather than copying it: a slot is never
    // changed once connected, and blocking it or losing its target still shows
    // when the task runs. One allocation less per emission.
    // The idle task holds the only owner of the delivery: dropping the task
    // (a disconnection, the signal's end) drops the call for a gathering scope
    // too.
    void PostSlotCall(SlotKey key, std::shared_ptr<SlotType> slot, Args... args)
    {
        auto delivery = std::make_shared<detail::SlotDelivery>(
            [slot = std::move(slot), stored = std::tuple<std::decay_t<Args>...>(args...)]() mutable {
                if (slot->empty()) {
                    return;
                }
                const auto start = std::chrono::steady_clock::now();
                std::apply(*slot, stored);
                const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start);
                if (elapsed > kSlowSlotLimit) {
                    detail::ReportSlowSlot(elapsed);
                }
            });
        detail::GatherDelivery(delivery);
        auto task = mainloop_->CreateIdleTask([delivery = std::move(delivery)] {
            delivery->Make();
            return false;
        });
        pendingTasks_.emplace_back(key, std::move(task));
    }

    // Tasks of one priority run in the order they were posted, so finished tasks
    // gather at the old end: dropping them there costs nothing per emission. A
    // whole sweep, for tasks that finished out of order, runs only once the queue
    // has doubled since the last one, so a burst of emissions stays linear.
    void DropFinishedTasks()
    {
        while (!pendingTasks_.empty() && !pendingTasks_.front().second->IsActive()) {
            pendingTasks_.pop_front();
        }
        if (pendingTasks_.size() >= sweepLimit_) {
            std::erase_if(pendingTasks_, [](const PendingTask& task) { return !task.second->IsActive(); });
            sweepLimit_ = std::max(kMinimumSweepLimit, 2 * pendingTasks_.size());
        }
    }

    static constexpr std::size_t kMinimumSweepLimit = 64;
    static constexpr std::chrono::microseconds kSlowSlotLimit{2000};

    using Connection = std::pair<SlotKey, std::shared_ptr<SlotType>>;
    using PendingTask = std::pair<SlotKey, std::unique_ptr<IIdleTask>>;

    std::shared_ptr<IMainloop> mainloop_;
    SlotKey nextKey_ = 0;
    std::forward_list<Connection> connections_;
    // Oldest first.
    std::deque<PendingTask> pendingTasks_;
    std::size_t sweepLimit_ = kMinimumSweepLimit;
    bool enabled_ = true;
};

}  // namespace kesto
