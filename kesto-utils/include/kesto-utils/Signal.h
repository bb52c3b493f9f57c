#pragma once

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <sigc++/sigc++.h>

#include "kesto-utils/IMainloop.h"

namespace kesto {

namespace detail {
// Logs the warning for a slot call that held the main loop too long.
void ReportSlowSlot(std::chrono::microseconds elapsed);
}  // namespace detail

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
    void PostSlotCall(SlotKey key, std::shared_ptr<SlotType> slot, Args... args)
    {
        auto task = mainloop_->CreateIdleTask(
            [slot = std::move(slot), stored = std::tuple<std::decay_t<Args>...>(args...)]() mutable {
                if (slot->empty()) {
                    return false;
                }
                const auto start = std::chrono::steady_clock::now();
                std::apply(*slot, stored);
                const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start);
                if (elapsed > kSlowSlotLimit) {
                    detail::ReportSlowSlot(elapsed);
                }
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
