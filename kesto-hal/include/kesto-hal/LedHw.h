#pragma once

#include <memory>
#include <string>

#include "kesto-hal/IGpio.h"
#include "kesto-hal/ILed.h"
#include "kesto-utils/IMainloop.h"

namespace kesto {

// The status LED on a switched GPIO line with an optional gate line, blinking on
// a main-loop timer.
class LedHw : public ILed {
public:
    // Blinking on the process's default GLib main context.
    LedHw(const std::string& name, std::shared_ptr<IGpio> switchedLine, std::shared_ptr<IGpio> gateLine);
    LedHw(const std::string& name, std::shared_ptr<IGpio> switchedLine);
    // Blinking on the given main loop.
    LedHw(std::shared_ptr<IMainloop> mainloop, const std::string& name, std::shared_ptr<IGpio> switchedLine,
          std::shared_ptr<IGpio> gateLine = {});
    ~LedHw() override;
    LedHw(const LedHw&) = delete;
    LedHw& operator=(const LedHw&) = delete;

    void SetLedPattern(LedPattern pattern) override;
    void SetBlinkValue(unsigned value) override;

    const std::string& GetName() const { return name_; }
    int GetLowTimeMs() const { return lowTimeMs_; }

private:
    void StopBlinking();
    void BlinkStep();

    std::shared_ptr<IMainloop> mainloop_;
    std::string name_;
    std::shared_ptr<IGpio> switchedLine_;
    std::shared_ptr<IGpio> gateLine_;
    // The armed blink timer, and the one that fired last (kept until the next step so
    // that no task is destroyed while its own function runs).
    std::unique_ptr<ITimerTask> blinkTask_;
    std::unique_ptr<ITimerTask> firedTask_;
    bool blinkPhase_ = false;
    int lowTimeMs_ = 100;
};

}  // namespace kesto
