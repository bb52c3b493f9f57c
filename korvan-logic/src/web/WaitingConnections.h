#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace korvan::web {

// Connections waiting for a request head (a new one, or a kept one between
// requests) or for more of a body, with the time each began to wait (for a
// body: when its last bytes came). When every slot is taken, the one that has
// waited longest gives way to a new connection: a host that opens connections
// only to hold them, from however many addresses, with or without announcing
// a body, cannot keep other clients out, and a client that sends its request
// at once is never the one that waited longest.
class WaitingConnections {
public:
    // Tells a connection to close if it still waits the wait it is told of;
    // runs outside the lock.
    using Evict = std::function<void(std::uint64_t wait)>;

    // A connection is known here from its start to its end, waiting or not:
    // a request's wait and its end cost no allocation.
    void Add(const void* connection, Evict evict)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_[connection].evict = std::move(evict);
    }

    void Remove(const void* connection)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(connection);
    }

    // wait: the connection's own name of this wait, handed back with the word
    // to give way. holdsBudget: the connection holds room of the in-flight
    // budget (a body being read) that its end gives back.
    void Waiting(const void* connection, std::uint64_t wait, bool holdsBudget = false)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = waiting_.find(connection); found != waiting_.end()) {
            found->second.since = std::chrono::steady_clock::now();
            found->second.wait = wait;
            found->second.holdsBudget = holdsBudget;
            found->second.waiting = true;
        }
    }

    // The connection's body brought bytes: it waits afresh from now.
    void Progress(const void* connection)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = waiting_.find(connection); found != waiting_.end()) {
            found->second.since = std::chrono::steady_clock::now();
        }
    }

    void Busy(const void* connection)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = waiting_.find(connection); found != waiting_.end()) {
            found->second.waiting = false;
        }
    }

    // True when a waiting connection was told to close; budgetOnly: only one
    // that holds room of the in-flight budget.
    bool EvictLongestWaiting(bool budgetOnly = false)
    {
        Evict evict;
        std::uint64_t wait = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto longest = waiting_.end();
            for (auto entry = waiting_.begin(); entry != waiting_.end(); ++entry) {
                if (entry->second.waiting && (!budgetOnly || entry->second.holdsBudget) &&
                    (longest == waiting_.end() || entry->second.since < longest->second.since)) {
                    longest = entry;
                }
            }
            if (longest == waiting_.end()) {
                return false;
            }
            longest->second.waiting = false;
            evict = longest->second.evict;
            wait = longest->second.wait;
        }
        evict(wait);
        return true;
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point since;
        Evict evict;
        std::uint64_t wait = 0;
        bool holdsBudget = false;
        bool waiting = false;
    };
    std::mutex mutex_;
    std::unordered_map<const void*, Entry> waiting_;
};

}  // namespace korvan::web
