#include "korvan-logic/util/Timer.h"

#include "kesto-utils/GlibMainloop.h"

namespace korvan::util {

MonotonicClock SteadyClock()
{
    return [] {
        return std::chrono::duration_cast<kesto::Duration>(std::chrono::steady_clock::now().time_since_epoch());
    };
}

Timer::Timer(Callback callback) : Timer(std::move(callback), std::make_shared<kesto::glib::Mainloop>()) {}

Timer::Timer(Callback callback, std::shared_ptr<kesto::IMainloop> mainloop, MonotonicClock clock) :
    callback_(std::make_shared<Callback>(std::move(callback))),
    mainloop_(std::move(mainloop)),
    clock_(std::move(clock)),
    started_(clock_())
{
}

Timer::~Timer()
{
    Stop();
}

void Timer::StartSingleShot(const std::chrono::nanoseconds& duration)
{
    Start(duration, false);
}

void Timer::StartPeriodic(const std::chrono::nanoseconds& duration)
{
    Start(duration, true);
}

void Timer::Stop()
{
    // Safe from inside the expiry: the main loop keeps a running task's function alive.
    task_.reset();
}

void Timer::Start(const std::chrono::nanoseconds& duration, bool periodic)
{
    periodic_ = periodic;
    started_ = clock_();
    Stop();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    if (periodic && coalesced_ && seconds.count() > 0 && seconds == duration) {
        task_ = mainloop_->CreateCoarseTimerTask([this] { return OnExpiry(); }, seconds,
                                                 kesto::IMainloop::kDefaultPriority);
        return;
    }
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    task_ = mainloop_->CreateTimerTask([this] { return OnExpiry(); }, interval, kesto::IMainloop::kDefaultPriority);
}

bool Timer::OnExpiry()
{
    if (!periodic_) {
        // Stopped before the callback, so that the callback may start the timer again.
        Stop();
    }
    const std::chrono::nanoseconds elapsed = clock_() - started_;
    auto callback = callback_;
    (*callback)(elapsed);
    // Nothing may touch this object any more: the callback may have destroyed it.
    return true;
}

}  // namespace korvan::util
