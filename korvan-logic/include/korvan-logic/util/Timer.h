#pragma once

#include <memory>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/util/ITimer.h"

namespace korvan::util {

// Real-time timer. The duration is armed in whole milliseconds (truncated), at the
// main loop's default timer priority.
class Timer : public ITimer {
public:
    // Runs on the process's default main loop and the steady clock.
    explicit Timer(Callback callback);
    Timer(Callback callback, std::shared_ptr<kesto::IMainloop> mainloop, MonotonicClock clock = SteadyClock());
    ~Timer() override;

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void StartSingleShot(const std::chrono::nanoseconds& duration) override;
    void StartPeriodic(const std::chrono::nanoseconds& duration) override;
    void Stop() override;

    bool IsRunning() const { return task_ != nullptr; }
    // Periodic runs of whole seconds then share their wake-ups with the loop's
    // other whole-second timers (kesto::IMainloop::CreateCoarseTimerTask), each
    // expiry moving by up to a second; for work that needs no finer timing.
    // Takes effect at the next start.
    void SetCoalesced(bool coalesced) { coalesced_ = coalesced; }

private:
    void Start(const std::chrono::nanoseconds& duration, bool periodic);
    bool OnExpiry();

    // Shared so that a callback that destroys its timer keeps running safely.
    std::shared_ptr<Callback> callback_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    MonotonicClock clock_;
    kesto::Duration started_{0};
    bool periodic_ = true;
    bool coalesced_ = false;
    std::unique_ptr<kesto::ITimerTask> task_;
};

}  // namespace korvan::util
