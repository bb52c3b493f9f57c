#pragma once

#include <memory>

#include "kesto-hal/ILed.h"

namespace kesto {

// The status LED as the application holds it from the start: remembers pattern
// and blink value until the real or simulated LED is known, then hands them on.
class CachedLed : public ILed {
public:
    void SetLedPattern(LedPattern pattern) override
    {
        pattern_ = pattern;
        if (led_) {
            led_->SetLedPattern(pattern);
        }
    }
    void SetBlinkValue(unsigned value) override
    {
        blinkValue_ = value;
        if (led_) {
            led_->SetBlinkValue(value);
        }
    }
    // Replaces the wrapped LED and applies the remembered values to it.
    void SetLed(std::unique_ptr<ILed> led)
    {
        led_ = std::move(led);
        if (led_) {
            led_->SetBlinkValue(blinkValue_);
            led_->SetLedPattern(pattern_);
        }
    }

    LedPattern GetLedPattern() const { return pattern_; }
    unsigned GetBlinkValue() const { return blinkValue_; }
    bool HasLed() const { return led_ != nullptr; }

private:
    std::unique_ptr<ILed> led_;
    LedPattern pattern_ = LedPattern::LedOff;
    unsigned blinkValue_ = 0;
};

}  // namespace kesto
