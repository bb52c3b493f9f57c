/*
 * Counts down on the main loop's monotonic clock. Each tick works out the remaining time from the
 * start second instead of adding up ticks, so late ticks cause no drift.
 */
#include "korvan-logic/core/states/ManualTimerCheckStates/ManualTimerCheckCountDown.h"

#include <utility>

namespace korvan::core {

ManualTimerCheckCountDown::ManualTimerCheckCountDown(std::shared_ptr<kesto::IMainloop> mainloop,
                                                     kesto::Duration duration) :
    mainloop_(std::move(mainloop)), duration_(duration)
{
}

void ManualTimerCheckCountDown::Start(std::function<bool(kesto::Duration)> onTick, std::function<void()> onEnd)
{
    // A restart lets go of the earlier timer task before the new start time is set.
    tick_.reset();
    start_ = mainloop_->GetMonotonicSeconds();
    tick_ = mainloop_->CreateTimerTask(
        [this, onTick = std::move(onTick), onEnd = std::move(onEnd)] {
            const kesto::Duration remaining = GetRemaining();
            if (remaining <= kesto::Duration::zero()) {
                onEnd();
                // False ends the timer task, so onEnd runs once per start.
                return false;
            }
            return onTick(remaining);
        },
        kTick);
}

kesto::Duration ManualTimerCheckCountDown::GetRemaining() const
{
    // 0 stands for not started: the full duration is left.
    if (start_ == 0) {
        return duration_;
    }
    const kesto::DateTime seconds = mainloop_->GetMonotonicSeconds() - start_;
    // Elapsed time below 0 counts as 0, so the rest never exceeds the duration. With 300 s started
    // at second 1000, second 1042 leaves 258 s.
    const kesto::Duration remaining = duration_ - std::chrono::seconds(seconds < 0 ? 0 : seconds);
    return remaining < kesto::Duration(1) ? kesto::Duration::zero() : remaining;
}

}  // namespace korvan::core
