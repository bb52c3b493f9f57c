/*
 * Keeps the instrument dark while external power is present, ready to wake. Entering covers the
 * screen with black and leaves the rest to an idle task, which switches the LCD off, puts the
 * board into its low state and only then starts the tick. The tick powers off fully when the
 * supply stays away, and wakes when the power enable line goes high. The power button wakes into
 * the charging state, whereas an accepted domain request wakes and leaves the domain directly.
 */
#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerOffWithPower.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <easylogging++.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainPowerOff.h"
#include "korvan-logic/core/states/PowerOffStates/WebDomainCheck.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

namespace {
constexpr std::chrono::milliseconds kPowerOffTickPeriod{250};
}

// The pointer is copied to the base because the parameter is read again below. A power enable line
// that is already high at this point will not wake the instrument.
AppStateEnterPowerOffWithPower::AppStateEnterPowerOffWithPower(std::shared_ptr<AppComponents> components,
                                                               StateDomainPowerOff* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    powerDomain_(domain),
    powerEnableWasHigh_(components->GetPowerManager()->IsPowerEnableHigh())
{
}

AppStateEnterPowerOffWithPower::~AppStateEnterPowerOffWithPower() = default;

void AppStateEnterPowerOffWithPower::OnEnter()
{
    if (screen_) {
        screen_->SetBlackScreenHidden(false);
    }
    if (const auto led = components_->GetStatusLedController()) {
        ledToken_ = led->ActivateAutoDisableOn();
    }
    // Runs after OnEnter has returned, so the black screen is set before the LCD and the board are
    // switched.
    switchOffTask_ = components_->GetMainloop()->CreateIdleTask([this]() { return SwitchOffDisplay(); });
}

void AppStateEnterPowerOffWithPower::OnExit()
{
    // Restores the LCD and the picture whichever way the state is left, also when WakeUp was not
    // called.
    if (const auto display = Display()) {
        display->SetLcdOn(true);
    }
    if (screen_) {
        screen_->SetBlackScreenHidden(true);
    }
}

void AppStateEnterPowerOffWithPower::OnHeadError(const gas::Exception& /*exception*/)
{
}

void AppStateEnterPowerOffWithPower::OnError(kesto::ErrorCode /*code*/)
{
}

bool AppStateEnterPowerOffWithPower::SwitchOffDisplay()
{
    if (const auto display = Display()) {
        display->SetLcdOn(false);
    }
    components_->GetPowerManager()->SwitchToPowerOffWithPower();
    // Started only now, so no tick can wake or power off the board before it has been put into its
    // low state.
    tickTask_ = components_->GetMainloop()->CreateTimerTask([this]() { return OnTick(); }, kPowerOffTickPeriod);
    return false;
}

bool AppStateEnterPowerOffWithPower::OnTick()
{
    // Under a dialog the screen is not this state's: nothing is read or drawn
    // until it resumes.
    if (IsDomainPaused()) {
        return true;
    }
    const auto powerManager = components_->GetPowerManager();
    if (powerManager->IsPowerSourceAttached()) {
        // The counter bridges short gaps in the supply: power adds one up to the maximum, a tick
        // without takes one away. Once at zero, each further tick without power asks for the
        // switch-off again.
        usbCounter_ = std::min(usbCounter_ + 1, kUsbCounterMax);
    } else if (usbCounter_ == 0 || --usbCounter_ == 0) {
        LOG(INFO) << "Shutting Power down as no power comes from usb";
        powerManager->SwitchToPowerOff();
    }
    if (!powerEnableWasHigh_ && powerManager->IsPowerEnableHigh()) {
        LOG(INFO) << "Activating the System";
        // Takes the same way as the button, so it leads to the charging state and not straight to
        // the start-up.
        OnPowerButtonPressed();
    }
    return true;
}

void AppStateEnterPowerOffWithPower::WakeUp()
{
    // The backlight comes last, when the LCD is on, the black cover is gone and the board has been
    // switched on.
    const auto display = Display();
    if (display) {
        display->SetLcdOn(true);
    }
    if (screen_) {
        screen_->SetBlackScreenHidden(true);
    }
    components_->GetPowerManager()->SwitchToOn();
    if (display) {
        display->SetNormalBacklight();
    }
}

void AppStateEnterPowerOffWithPower::OnPowerButtonPressed()
{
    WakeUp();
    powerDomain_->ChangeToStateCharging();
}

std::optional<std::string> AppStateEnterPowerOffWithPower::TryTransitionTo(const std::string& domainName)
{
    // Checked before waking, so a refused name leaves the instrument off.
    if (auto refusal = RefuseUnreachableDomain(domainName, GetName(), domain_->GetName())) {
        return refusal;
    }
    WakeUp();
    // Goes on without passing through the charging state; nullopt tells the caller that the
    // request was accepted.
    domain_->TransitionToRequestedOrDefaultDomain();
    return std::nullopt;
}

}  // namespace korvan::core
