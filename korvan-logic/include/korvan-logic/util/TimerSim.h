#pragma once

#include <memory>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/util/ITimer.h"

namespace korvan::util {

// Simulated-time timer: one period passes at every turn of the main loop, so the
// callback sees exactly 1, 2, 3 ... periods. It runs as an idle task at the
// default idle priority, so signal slots and screen redraws still get their turn
// while it runs.
class TimerSim : public ITimer {
public:
    explicit TimerSim(Callback callback);
    TimerSim(Callback callback, std::shared_ptr<kesto::IMainloop> mainloop);
    ~TimerSim() override;

    TimerSim(const TimerSim&) = delete;
    TimerSim& operator=(const TimerSim&) = delete;

    void StartSingleShot(const std::chrono::nanoseconds& duration) override;
    void StartPeriodic(const std::chrono::nanoseconds& duration) override;
    void Stop() override;

    bool IsRunning() const { return task_ != nullptr; }

private:
    void Start(const std::chrono::nanoseconds& duration, bool periodic);
    bool OnExpiry();

    std::shared_ptr<Callback> callback_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::chrono::nanoseconds period_{0};
    std::chrono::nanoseconds simulatedElapsed_{0};
    bool periodic_ = true;
    std::unique_ptr<kesto::IIdleTask> task_;
};

}  // namespace korvan::util
