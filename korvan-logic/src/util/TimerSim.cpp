#include "korvan-logic/util/TimerSim.h"

#include "kesto-utils/GlibMainloop.h"

namespace korvan::util {

TimerSim::TimerSim(Callback callback) : TimerSim(std::move(callback), std::make_shared<kesto::glib::Mainloop>()) {}

TimerSim::TimerSim(Callback callback, std::shared_ptr<kesto::IMainloop> mainloop) :
    callback_(std::make_shared<Callback>(std::move(callback))), mainloop_(std::move(mainloop))
{
}

TimerSim::~TimerSim()
{
    Stop();
}

void TimerSim::StartSingleShot(const std::chrono::nanoseconds& duration)
{
    Start(duration, false);
}

void TimerSim::StartPeriodic(const std::chrono::nanoseconds& duration)
{
    Start(duration, true);
}

void TimerSim::Stop()
{
    task_.reset();
}

void TimerSim::Start(const std::chrono::nanoseconds& duration, bool periodic)
{
    periodic_ = periodic;
    period_ = duration;
    simulatedElapsed_ = std::chrono::nanoseconds{0};
    Stop();
    // An idle task rather than a zero timeout at timer priority: a source that is
    // always ready at a higher priority than the idle tasks would keep every signal
    // slot and redraw from ever running.
    task_ = mainloop_->CreateIdleTask([this] { return OnExpiry(); }, kesto::IMainloop::kDefaultIdlePriority);
}

bool TimerSim::OnExpiry()
{
    if (!periodic_) {
        Stop();
    }
    simulatedElapsed_ += period_;
    const auto elapsed = simulatedElapsed_;
    auto callback = callback_;
    (*callback)(elapsed);
    return true;
}

}  // namespace korvan::util
