#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvan::web {

// The host an address belongs to where shares are counted: its /24 network
// for IPv4 (an IPv4 address in IPv6 form included), its /64 for IPv6, the text
// itself for anything else. A client with a handful of addresses of one
// network is one host there, not a handful.
std::string HostGroup(const std::string& address);

// What each host (each peer address) holds of something all clients share
// (connections, places in the main loop's queue, upload room), so that one
// host takes at most its share however many requests it sends. Safe to use
// from several threads.
class HostShares {
public:
    // Adds amount to the host's part when the part stays within share.
    bool TryAdd(const std::string& host, std::uint64_t amount, std::uint64_t share)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = held_.find(host);
        const std::uint64_t held = found == held_.end() ? 0 : found->second;
        if (held + amount > share) {
            return false;
        }
        if (found == held_.end()) {
            held_.emplace(host, amount);
        } else {
            found->second += amount;
        }
        return true;
    }

    void Remove(const std::string& host, std::uint64_t amount)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = held_.find(host);
        if (found == held_.end()) {
            return;
        }
        found->second -= std::min(found->second, amount);
        if (found->second == 0) {
            held_.erase(found);
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> held_;
};

}  // namespace korvan::web
