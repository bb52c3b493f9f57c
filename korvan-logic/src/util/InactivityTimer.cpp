/*
 * Calls a callback once no activity has been reported for the set timeout. A periodic timer runs
 * from construction on and is never stopped here; each tick compares the clock with the last
 * activity, so a timeout is noticed at the next tick, not at its exact moment. Enabling and
 * disabling only set a flag that the tick reads.
 */
#include "korvan-logic/util/InactivityTimer.h"

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Log.h"

namespace kesto {

InactivityTimer::InactivityTimer() : InactivityTimer(std::make_shared<glib::Mainloop>(), korvan::util::SteadyClock())
{
}

InactivityTimer::InactivityTimer(std::shared_ptr<IMainloop> mainloop, korvan::util::MonotonicClock clock) :
    clock_(std::move(clock)), timer_([this](std::chrono::nanoseconds) { OnTick(); }, std::move(mainloop), clock_)
{
    lastActivity_ = clock_();
    // A look every ten seconds needs no finer timing: it wakes the process
    // together with the other whole-second checks.
    timer_.SetCoalesced(true);
    timer_.StartPeriodic(kTickInterval);
    RestartMeasurement();
    ApplyDisableRule();
}

void InactivityTimer::SetTimeoutDuration(std::chrono::seconds timeout)
{
    timeout_ = timeout;
    LOG(DEBUG) << "Set inactivity timeout to " << timeout.count() << " seconds";
}

void InactivityTimer::SetTimeoutCallback(std::function<void()> callback)
{
    timeoutCallback_ = std::move(callback);
}

void InactivityTimer::Enable()
{
    enabled_ = true;
    RestartMeasurement();
    // Must follow the setting of the flag: with a timeout of zero or less, the rule switches the
    // timer off again at once.
    ApplyDisableRule();
    LOG(DEBUG) << "Enable Inactivity Timer";
}

void InactivityTimer::Disable()
{
    enabled_ = false;
    LOG(DEBUG) << "Disable Inactivity Timer";
}

void InactivityTimer::Restart()
{
    RestartMeasurement();
    ApplyDisableRule();
}

void InactivityTimer::RestartMeasurement()
{
    lastActivity_ = clock_();
}

void InactivityTimer::ApplyDisableRule()
{
    if (timeout_.count() <= 0 && enabled_) {
        Disable();
    }
}

void InactivityTimer::OnTick()
{
    if (!enabled_) {
        return;
    }
    // A time-out beyond what nanoseconds can hold never passes (and must not overflow).
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max());
    if (timeout_ >= kLongest) {
        return;
    }
    if (clock_() - lastActivity_ < std::chrono::duration_cast<Duration>(timeout_)) {
        return;
    }
    // Measuring anew before the callback lets the next timeout count from this tick. With a
    // timeout of zero the rule then disables the timer, so the callback below runs just once.
    RestartMeasurement();
    ApplyDisableRule();
    if (timeoutCallback_) {
        // The copy keeps the running function alive if it sets a new callback.
        const auto callback = timeoutCallback_;
        callback();
    }
}

}  // namespace kesto
