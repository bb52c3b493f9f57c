#pragma once

#include <functional>
#include <memory>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"

namespace korvan::core {

// The count-down both timed states of the manual timer check run: a 200 ms
// tick that measures the time since the start in whole seconds of the main
// loop's monotonic clock (a clock set meanwhile neither stretches nor cuts the
// period). The first tick at which the elapsed whole seconds reach the duration
// ends it; a period of D seconds therefore lasts more than D - 1 s and less
// than D + 0.2 s.
class ManualTimerCheckCountDown {
public:
    static constexpr std::chrono::milliseconds kTick{200};

    ManualTimerCheckCountDown(std::shared_ptr<kesto::IMainloop> mainloop, kesto::Duration duration);

    // (Re)starts from now; a running count-down is cancelled first. onTick
    // gets the remaining time (> 0) and returns whether to go on; onEnd runs
    // once, on the tick that ends the period.
    void Start(std::function<bool(kesto::Duration)> onTick, std::function<void()> onEnd);
    kesto::Duration GetDuration() const { return duration_; }
    // The duration while not started.
    kesto::Duration GetRemaining() const;

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    kesto::Duration duration_;
    kesto::DateTime start_ = 0;
    std::unique_ptr<kesto::ITimerTask> tick_;
};

}  // namespace korvan::core
