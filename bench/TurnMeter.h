#pragma once

// The longest turn of the GLib main loop (default context) while it runs on
// another thread: the longest gap between two runs of a 5 ms timer, less the
// period. Read from the benchmark's thread.

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace korvan::bench {

class TurnMeter {
public:
    TurnMeter() { source_ = g_timeout_add(kPeriodMs, &TurnMeter::Tick, this); }
    ~TurnMeter() { g_source_remove(source_); }
    TurnMeter(const TurnMeter&) = delete;
    TurnMeter& operator=(const TurnMeter&) = delete;

    void Reset()
    {
        reset_ = true;
        longestUs_ = 0;
    }
    double LongestMs() const { return std::max(0.0, static_cast<double>(longestUs_) / 1000.0 - kPeriodMs); }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr guint kPeriodMs = 5;
    static gboolean Tick(gpointer data)
    {
        auto* self = static_cast<TurnMeter*>(data);
        const auto now = Clock::now();
        if (!self->reset_.exchange(false)) {
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - self->last_).count();
            self->longestUs_ = std::max<long long>(self->longestUs_, gap);
        }
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    guint source_ = 0;
    std::atomic<bool> reset_{true};
    std::atomic<long long> longestUs_{0};
    Clock::time_point last_;
};

}  // namespace korvan::bench
