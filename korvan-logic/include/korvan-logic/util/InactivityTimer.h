#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/util/Timer.h"

namespace kesto {

// Watches user inactivity. User actions call Restart; when no action has come for
// the time-out, the time-out callback is called. The elapsed time is looked at
// every 10 s, so the callback comes between the time-out and the time-out plus
// 10 s after the last action, and again one time-out later while nothing happens.
class InactivityTimer {
public:
    static constexpr std::chrono::seconds kTickInterval{10};

    // Runs on the process's default main loop and the steady clock.
    InactivityTimer();
    InactivityTimer(std::shared_ptr<IMainloop> mainloop, korvan::util::MonotonicClock clock);

    InactivityTimer(const InactivityTimer&) = delete;
    InactivityTimer& operator=(const InactivityTimer&) = delete;

    // Stores the time-out; neither enables, disables nor restarts.
    void SetTimeoutDuration(std::chrono::seconds timeout);
    void SetTimeoutCallback(std::function<void()> callback);

    void Enable();
    void Disable();
    // User activity: the inactivity measurement starts again.
    void Restart();
    bool IsEnabled() const { return enabled_; }

private:
    void OnTick();
    void RestartMeasurement();
    // A time-out of 0 or less turns an enabled timer off.
    void ApplyDisableRule();

    korvan::util::MonotonicClock clock_;
    korvan::util::Timer timer_;
    Duration lastActivity_{0};
    std::function<void()> timeoutCallback_;
    std::chrono::seconds timeout_{0};
    bool enabled_ = false;
};

}  // namespace kesto
