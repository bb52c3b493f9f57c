#pragma once

#include <chrono>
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
    using Evict = std::function<void()>;

    // holdsBudget: the connection holds room of the in-flight budget (a body
    // being read) that its end gives back.
    void Waiting(const void* connection, Evict evict, bool holdsBudget = false)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_[connection] = {std::chrono::steady_clock::now(), std::move(evict), holdsBudget};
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
        waiting_.erase(connection);
    }

    // True when a waiting connection was told to close; budgetOnly: only one
    // that holds room of the in-flight budget.
    bool EvictLongestWaiting(bool budgetOnly = false)
    {
        Evict evict;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto longest = waiting_.end();
            for (auto entry = waiting_.begin(); entry != waiting_.end(); ++entry) {
                if ((!budgetOnly || entry->second.holdsBudget) &&
                    (longest == waiting_.end() || entry->second.since < longest->second.since)) {
                    longest = entry;
                }
            }
            if (longest == waiting_.end()) {
                return false;
            }
            evict = std::move(longest->second.evict);
            waiting_.erase(longest);
        }
        evict();
        return true;
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point since;
        Evict evict;
        bool holdsBudget = false;
    };
    std::mutex mutex_;
    std::unordered_map<const void*, Entry> waiting_;
};

}  // namespace korvan::web
