#include "web/PeerThrottle.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace korvan::web {

namespace {

// Past this many addresses those with every token back are forgotten at once.
constexpr std::size_t kSweepAbove = 1024;

}  // namespace

PeerThrottle::PeerThrottle(std::size_t capacity, Clock::duration refill, std::function<Clock::time_point()> now) :
    capacity_(capacity), refill_(refill), now_(std::move(now))
{
}

PeerThrottle::Clock::time_point* PeerThrottle::Due(const std::string& peer, Clock::time_point now)
{
    // Swept when the table has doubled since the last sweep: each entry is
    // looked at a bounded number of times however many addresses come.
    if (due_.size() > sweepAbove_) {
        for (auto entry = due_.begin(); entry != due_.end();) {
            entry = entry->second <= now ? due_.erase(entry) : std::next(entry);
        }
        sweepAbove_ = std::max(kSweepAbove, 2 * due_.size());
    }
    const auto found = due_.find(peer);
    return found == due_.end() ? nullptr : &found->second;
}

bool PeerThrottle::Fits(Clock::time_point due, Clock::time_point now) const
{
    return std::max(due, now) + refill_ - now <= refill_ * static_cast<Clock::rep>(capacity_);
}

bool PeerThrottle::Allows(const std::string& peer)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    const auto* due = Due(peer, now);
    return Fits(due ? *due : now, now);
}

bool PeerThrottle::Take(const std::string& peer)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    auto* due = Due(peer, now);
    const auto current = due ? *due : now;
    if (!Fits(current, now)) {
        return false;
    }
    due_[peer] = std::max(current, now) + refill_;
    return true;
}

}  // namespace korvan::web
