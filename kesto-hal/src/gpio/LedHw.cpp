/*
 * Shows LED patterns on a switched GPIO line, optionally behind a gate line. SetLedPattern ends
 * any blinking before it applies the new pattern. Blinking is a chain of single timers: BlinkStep
 * sets the line, flips the phase and schedules itself again.
 */
#include "kesto-hal/LedHw.h"

#include <algorithm>

#include "kesto-utils/GlibMainloop.h"

namespace kesto {
namespace {

constexpr int kBlinkPeriodMs = 1000;

}  // namespace

LedHw::LedHw(const std::string& name, std::shared_ptr<IGpio> switchedLine, std::shared_ptr<IGpio> gateLine) :
    LedHw(std::make_shared<glib::Mainloop>(), name, std::move(switchedLine), std::move(gateLine))
{
}

LedHw::LedHw(const std::string& name, std::shared_ptr<IGpio> switchedLine) :
    LedHw(name, std::move(switchedLine), nullptr)
{
}

LedHw::LedHw(std::shared_ptr<IMainloop> mainloop, const std::string& name, std::shared_ptr<IGpio> switchedLine,
             std::shared_ptr<IGpio> gateLine) :
    mainloop_(std::move(mainloop)),
    name_(name),
    switchedLine_(std::move(switchedLine)),
    gateLine_(std::move(gateLine))
{
    // The gate opens at once; the switched line waits for the first pattern.
    if (gateLine_) {
        gateLine_->SetToOutput(false);
        gateLine_->SetGpio(true);
    }
}

LedHw::~LedHw()
{
    // The timer callback captures this, so it must not fire after the object is gone.
    StopBlinking();
}

void LedHw::StopBlinking()
{
    if (blinkTask_) {
        blinkTask_->Stop();
    }
}

void LedHw::SetLedPattern(LedPattern pattern)
{
    StopBlinking();
    // With a gate, Off closes it and leaves the switched line alone. Without one, the line becomes
    // an input and is no longer driven.
    if (pattern == LedPattern::Off) {
        if (gateLine_) {
            gateLine_->SetGpio(false);
        } else {
            switchedLine_->SetToInput();
        }
        return;
    }
    if (gateLine_) {
        gateLine_->SetGpio(true);
    }
    switch (pattern) {
    case LedPattern::High:
        switchedLine_->SetToOutput(true);
        break;
    case LedPattern::Low:
        switchedLine_->SetToOutput(false);
        break;
    case LedPattern::Blinking:
        switchedLine_->SetToOutput(true);
        // Makes the first step drive the line low.
        blinkPhase_ = false;
        BlinkStep();
        break;
    default:
        break;
    }
}

// Maps 0 to 100 ms, 50 to 550 ms, and 100 or more to the full 1000 ms. A running phase keeps its
// length; the next step uses the new value.
void LedHw::SetBlinkValue(unsigned value)
{
    lowTimeMs_ = 100 + 9 * static_cast<int>(std::min(value, 100U));
}

void LedHw::BlinkStep()
{
    StopBlinking();
    // This step may be running inside the old task's callback, so the task is kept until the next
    // step and not destroyed under it.
    firedTask_ = std::move(blinkTask_);

    switchedLine_->SetGpio(blinkPhase_);
    blinkPhase_ = !blinkPhase_;
    // Low for the blink value's time, high for the rest of the period.
    const int interval = blinkPhase_ ? lowTimeMs_ : kBlinkPeriodMs - lowTimeMs_;
    blinkTask_ = mainloop_->CreateTimerTask(
        [this] {
            BlinkStep();
            // Ends this timer, as the next phase has its own with a different length.
            return false;
        },
        std::chrono::milliseconds(interval));
}

}  // namespace kesto
