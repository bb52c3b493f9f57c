/*
 * Chooses one LED pattern from three independent wishes: on, software blinking and hardware
 * blinking. Each change sets or clears a flag in the shared Wishes object and then calls Apply,
 * which picks the strongest wish and hands it to the LED. A wish is switched either directly by
 * the Enable and Disable calls or through a token that clears it when its last holder lets go.
 */
#include "kesto-power/StatusLedController.h"

#include "kesto-utils/Log.h"

namespace kesto {

std::string LedPatternText(ILed::LedPattern pattern)
{
    switch (pattern) {
    case ILed::LedPattern::LedOff:
        return "OFF";
    case ILed::LedPattern::LedOn:
        return "ON";
    case ILed::LedPattern::HwBlinking:
        return "HW BLINKING";
    case ILed::LedPattern::SwBlinking:
        return "SW BLINKING";
    }
    // Reached for a value outside the enumerators, for example one cast from an integer.
    return "Unknown pattern " + std::to_string(static_cast<int>(pattern));
}

// Shared with the tokens' release functions, so a token that outlives the
// controller releases into nothing.
struct StatusLedController::Wishes {
    bool on = false;
    bool swBlinking = false;
    bool hwBlinking = false;
    std::shared_ptr<ILed> led;
    ILed::LedPattern pattern = ILed::LedPattern::LedOff;

    // Hardware blinking beats software blinking, which beats on. With on and swBlinking both set
    // the LED blinks; once swBlinking is cleared, the same call yields LedOn. Without an LED the
    // pattern is still recorded for GetPattern.
    void Apply()
    {
        if (hwBlinking) {
            pattern = ILed::LedPattern::HwBlinking;
        } else if (swBlinking) {
            pattern = ILed::LedPattern::SwBlinking;
        } else if (on) {
            pattern = ILed::LedPattern::LedOn;
        } else {
            pattern = ILed::LedPattern::LedOff;
        }
        LOG(DEBUG) << "Status LED: " << LedPatternText(pattern);
        if (led) {
            led->SetLedPattern(pattern);
        }
    }
};

// Only stores the LED; nothing is written to it until the first Apply.
StatusLedController::StatusLedController(std::shared_ptr<ILed> led) : wishes_(std::make_shared<Wishes>())
{
    wishes_->led = std::move(led);
}

StatusLedController::~StatusLedController() = default;

std::shared_ptr<LedStatusToken> StatusLedController::Activate(std::weak_ptr<LedStatusToken>& stored,
                                                              bool Wishes::*flag)
{
    // Holders of one wish share its token; the wish ends with the last of them.
    if (auto token = stored.lock()) {
        return token;
    }
    (*wishes_).*flag = true;
    wishes_->Apply();
    // The token must hold the wishes weakly: a strong pointer would keep them, and the LED, alive
    // after the controller is gone.
    std::weak_ptr<Wishes> wishes = wishes_;
    auto token = std::make_shared<LedStatusToken>([wishes, flag] {
        if (const auto alive = wishes.lock()) {
            (*alive).*flag = false;
            alive->Apply();
        }
    });
    stored = token;
    return token;
}

std::shared_ptr<LedStatusToken> StatusLedController::ActivateAutoDisableOn()
{
    return Activate(onToken_, &Wishes::on);
}

std::shared_ptr<LedStatusToken> StatusLedController::ActivateAutoDisableSwBlinking()
{
    return Activate(swBlinkingToken_, &Wishes::swBlinking);
}

std::shared_ptr<LedStatusToken> StatusLedController::ActivateAutoDisableHwBlinking()
{
    return Activate(hwBlinkingToken_, &Wishes::hwBlinking);
}

// Writes the current choice again without changing a wish; with no wish set this turns the LED
// off.
void StatusLedController::UpdateLed()
{
    wishes_->Apply();
}

void StatusLedController::EnableOn()
{
    wishes_->on = true;
    wishes_->Apply();
}

void StatusLedController::DisableOn()
{
    wishes_->on = false;
    wishes_->Apply();
}

void StatusLedController::EnableSwBlinking()
{
    wishes_->swBlinking = true;
    wishes_->Apply();
}

void StatusLedController::EnableHwBlinking()
{
    wishes_->hwBlinking = true;
    wishes_->Apply();
}

// Both flags are cleared before the single Apply, so the LED goes straight to on or off and does
// not pass through the other blinking pattern.
void StatusLedController::DisableBlinking()
{
    wishes_->swBlinking = false;
    wishes_->hwBlinking = false;
    wishes_->Apply();
}

// The pattern chosen by the last Apply, not one read back from the LED.
ILed::LedPattern StatusLedController::GetPattern() const
{
    return wishes_->pattern;
}

bool StatusLedController::IsOnRequested() const
{
    return wishes_->on;
}

bool StatusLedController::IsSwBlinkingRequested() const
{
    return wishes_->swBlinking;
}

bool StatusLedController::IsHwBlinkingRequested() const
{
    return wishes_->hwBlinking;
}

}  // namespace kesto
