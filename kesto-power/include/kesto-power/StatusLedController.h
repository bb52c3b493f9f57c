#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kesto-hal/ILed.h"

namespace kesto {

// "OFF", "ON", "HW BLINKING", "SW BLINKING", else "Unknown pattern N".
std::string LedPatternText(ILed::LedPattern pattern);

// Keeps one wish of the status LED alive; releasing the last reference ends it.
class LedStatusToken {
public:
    explicit LedStatusToken(std::function<void()> release) : release_(std::move(release)) {}
    ~LedStatusToken()
    {
        if (release_) {
            release_();
        }
    }
    LedStatusToken(const LedStatusToken&) = delete;
    LedStatusToken& operator=(const LedStatusToken&) = delete;

private:
    std::function<void()> release_;
};

// Arbitrates the wishes for the one status LED by priority: stand-by (hardware
// blinking) over busy (software blinking) over power-on (steady) over off.
// Each wish is held by a shared token and lasts while a holder keeps it; the
// release of a token ends only its own wish.
class StatusLedController {
public:
    // A null LED only keeps the wishes.
    explicit StatusLedController(std::shared_ptr<ILed> led);
    ~StatusLedController();
    StatusLedController(const StatusLedController&) = delete;
    StatusLedController& operator=(const StatusLedController&) = delete;

    std::shared_ptr<LedStatusToken> ActivateAutoDisableOn();
    std::shared_ptr<LedStatusToken> ActivateAutoDisableSwBlinking();
    std::shared_ptr<LedStatusToken> ActivateAutoDisableHwBlinking();

    // Applies the priority rule to the LED.
    void UpdateLed();

    void EnableOn();
    void DisableOn();
    void EnableSwBlinking();
    void EnableHwBlinking();
    // Ends both blinking wishes.
    void DisableBlinking();

    ILed::LedPattern GetPattern() const;
    bool IsOnRequested() const;
    bool IsSwBlinkingRequested() const;
    bool IsHwBlinkingRequested() const;

private:
    struct Wishes;
    std::shared_ptr<LedStatusToken> Activate(std::weak_ptr<LedStatusToken>& stored, bool Wishes::*flag);

    std::shared_ptr<Wishes> wishes_;
    std::weak_ptr<LedStatusToken> onToken_;
    std::weak_ptr<LedStatusToken> swBlinkingToken_;
    std::weak_ptr<LedStatusToken> hwBlinkingToken_;
};

}  // namespace kesto
