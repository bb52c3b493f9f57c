#pragma once

// The longest turn of the GLib main loop (default context) while it runs on
// another thread: the longest gap between two runs of a 5 ms timer, less the
// period; beside it the processor time the loop's thread had in that gap, which
// tells work on the loop from a loop that waited for a processor on a busy
// machine. Read from the benchmark's thread.

#include <glib.h>
#include <time.h>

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
        longestCpuUs_ = 0;
    }
    double LongestMs() const { return std::max(0.0, static_cast<double>(longestUs_) / 1000.0 - kPeriodMs); }
    // The loop thread's processor time within the longest turn.
    double LongestCpuMs() const { return static_cast<double>(longestCpuUs_) / 1000.0; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr guint kPeriodMs = 5;
    static gboolean Tick(gpointer data)
    {
        auto* self = static_cast<TurnMeter*>(data);
        const auto now = Clock::now();
        const long long cpu = ThreadCpuUs();
        if (!self->reset_.exchange(false)) {
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - self->last_).count();
            if (gap > self->longestUs_) {
                self->longestUs_ = gap;
                self->longestCpuUs_ = cpu - self->lastCpuUs_;
            }
        }
        self->last_ = now;
        self->lastCpuUs_ = cpu;
        return G_SOURCE_CONTINUE;
    }
    static long long ThreadCpuUs()
    {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
    }
    guint source_ = 0;
    std::atomic<bool> reset_{true};
    std::atomic<long long> longestUs_{0};
    std::atomic<long long> longestCpuUs_{0};
    Clock::time_point last_;
    long long lastCpuUs_ = 0;
};

}  // namespace korvan::bench
