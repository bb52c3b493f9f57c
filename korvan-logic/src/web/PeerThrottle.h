#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvan::web {

// A token bucket per peer address: each address may spend `capacity` at once
// and earns one more every `refill`. What a single host may try against the
// instrument's users (open sessions, guess passwords) is bounded by it, and
// other hosts keep their own allowance. Addresses with a full bucket are
// forgotten, so the table holds only recent spenders.
class PeerThrottle {
public:
    using Clock = std::chrono::steady_clock;

    PeerThrottle(std::size_t capacity, Clock::duration refill, std::function<Clock::time_point()> now = Clock::now);

    // True when the peer has a token left (none is spent).
    bool Allows(const std::string& peer);
    // Spends one of the peer's tokens; false (and nothing spent) when it had none.
    bool Take(const std::string& peer);

private:
    // The time at which the peer has every token back; spending one moves it
    // a refill period on. Whole clock ticks: no rounding.
    Clock::time_point* Due(const std::string& peer, Clock::time_point now);
    bool Fits(Clock::time_point due, Clock::time_point now) const;

    std::size_t capacity_;
    Clock::duration refill_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Clock::time_point> due_;
    std::size_t sweepAbove_ = 1024;
};

}  // namespace korvan::web
