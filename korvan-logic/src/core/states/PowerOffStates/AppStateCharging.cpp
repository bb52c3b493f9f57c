/*
 * Shows the charge while the instrument is switched off on external power, and decides where to go
 * next. Entering logs everyone out, asks the head to switch off, starts dimming the display and
 * starts a periodic tick. The head and dimming callbacks only set flags; the tick reads them and
 * makes the change to the power-off state with power. The same tick powers down when the supply
 * stays away and activates the system when the power enable line goes high. A touch on "Turn on"
 * and an accepted domain request activate the system too.
 */
#include "korvan-logic/core/states/PowerOffStates/AppStateCharging.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <easylogging++.h>
#include <sigc++/adaptors/track_obj.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainPowerOff.h"
#include "korvan-logic/core/states/PowerOffStates/WebDomainCheck.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

namespace {

// The supply counter moves by one per tick, so ten ticks without power take 2.5 seconds.
constexpr std::chrono::milliseconds kTickPeriod{250};
constexpr kesto::Duration kDimmingStep = std::chrono::milliseconds(25);
constexpr kesto::ErrorCode kHeadPowerFailed = static_cast<kesto::ErrorCode>(-82001);

}  // namespace

// The base gets a copy of the pointer because the later initialisers still use the parameter;
// moving it there would leave them a null pointer. The power enable level is taken here, so a line
// that is already high does not count as a wish to switch on.
AppStateCharging::AppStateCharging(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    powerDomain_(domain),
    chargingScreen_(components->GetSvgScreenRepository()
                        ? components->GetSvgScreenRepository()->GetScreen("ChargingScreen")
                        : nullptr),
    powerEnableWasHigh_(components->GetPowerManager()->IsPowerEnableHigh()),
    minBatteryVoltage_(configurations_ ? configurations_->GetPowerManager().GetMinBatteryVoltageForSimpleHead()
                                       : 6.5F)
{
}

AppStateCharging::~AppStateCharging() = default;

int AppStateCharging::ChargePercent(float stateOfCharge)
{
    // The cast cuts off the fraction: 0.579 gives 57, and 100 appears only at a full 1.0.
    return static_cast<int>(stateOfCharge * 100.0F);
}

void AppStateCharging::OnEnter()
{
    ShowChargingScreen();
    if (const auto users = components_->GetUserManager()) {
        users->LogOutAllSessions();
    }
    // The answer may come much later or not at all; until it does, the tick keeps this state.
    SwitchHeadOff([this](SimpleHeadPowerStateId state) { OnSimpleHeadPowerStateChanged(state); });
    if (const auto display = Display()) {
        display->StartDimming(sigc::mem_fun(*this, &AppStateCharging::FinishedDimmingDisplay), kDimmingStep);
    }
    tickTask_ = components_->GetMainloop()->CreateTimerTask([this]() { return OnTick(); }, kTickPeriod);
}

bool AppStateCharging::ButtonShouldShow()
{
    // Strictly above the limit: at exactly the minimum voltage the button stays hidden.
    return components_->GetPowerManager()->GetBatteryVoltage() > minBatteryVoltage_;
}

void AppStateCharging::UpdateChargeValue()
{
    // The shown number is kept, so the tick can compare it with a new reading and redraw only on a
    // visible change.
    shownCharge_ = ChargePercent(components_->GetPowerManager()->GetStateOfCharge());
    if (chargingScreen_) {
        chargingScreen_->SetValues({{"Charge", std::to_string(shownCharge_) + "%"}});
    }
}

void AppStateCharging::ShowChargingScreen()
{
    // The values are set before the screen is shown, so its first picture already has the right
    // charge. The slot is tied to this object through track_obj, so a screen that outlives the
    // state cannot call into it.
    UpdateChargeValue();
    buttonShown_ = ButtonShouldShow();
    layers_["$[Button]"] = buttonShown_;
    if (chargingScreen_) {
        // A touch on "Turn on" first lights the display like any other touch.
        chargingScreen_->ShowWithVisibilityAndCallbacks(
            layers_, {{"Turn on", sigc::track_obj(
                                      [this](const std::string&) {
                                          OnPowerButtonPressed();
                                          ActivateSystem();
                                      },
                                      *this)}});
    }
}

void AppStateCharging::UpdateChargingScreen()
{
    UpdateChargeValue();
    buttonShown_ = ButtonShouldShow();
    layers_["$[Button]"] = buttonShown_;
    if (chargingScreen_) {
        chargingScreen_->UpdateVisibility(layers_);
    }
}

void AppStateCharging::OnPowerButtonPressed()
{
    // Brightens the display and does not leave the state; the touch handler calls ActivateSystem
    // separately for that.
    if (const auto display = Display()) {
        display->SetNormalBacklight();
    }
}

std::optional<std::string> AppStateCharging::TryTransitionTo(const std::string& domainName)
{
    // Checked before anything is touched, so a refused name leaves dimming, power enable and state
    // as they were.
    if (auto refusal = RefuseUnreachableDomain(domainName, GetName(), domain_->GetName())) {
        return refusal;
    }
    ActivateSystem();
    return std::nullopt;
}

void AppStateCharging::ActivateSystem()
{
    // Dimming is interrupted first, as it belongs to this state and the system is about to be used
    // again.
    if (const auto display = Display()) {
        display->Interrupt();
    }
    components_->GetPowerManager()->SimulatePowerEnable();
    domain_->TransitionToRequestedOrDefaultDomain();
}

bool AppStateCharging::OnTick()
{
    // Under a dialog the screen is not this state's: nothing is read or drawn
    // until it resumes.
    if (IsDomainPaused()) {
        return true;
    }
    const auto powerManager = components_->GetPowerManager();
    bool powerGone = false;
    if (powerManager->IsPowerSourceAttached()) {
        // Each tick with power adds one up to the maximum, each tick without takes one away. From
        // 1, a tick with power gives 2, and two ticks without then reach 0, which means the power
        // is gone. Testing for zero first keeps the counter from going negative.
        usbCounter_ = std::min(usbCounter_ + 1, kUsbCounterMax);
    } else if (usbCounter_ == 0 || --usbCounter_ == 0) {
        powerGone = true;
    }
    // Loss of power is handled before the power enable line, so it wins when both show up in the
    // same tick.
    if (powerGone) {
        LOG(INFO) << "Shutting Power down as no power comes from usb";
        if (const auto display = Display()) {
            display->Interrupt();
        }
        powerDomain_->ChangeToStateEnterPowerDown();
        return false;
    }
    // Only a line that was low when the state was built can activate the system here.
    if (!powerEnableWasHigh_ && powerManager->IsPowerEnableHigh()) {
        LOG(INFO) << "Activating the System";
        ActivateSystem();
        return false;
    }
    if (shownCharge_ != ChargePercent(powerManager->GetStateOfCharge()) || ButtonShouldShow() != buttonShown_) {
        UpdateChargingScreen();
    }
    // The head and the display finish in either order, so both flags must be set. As they are
    // kept, an answer that arrives under a dialog is still acted on after it.
    if (headIsOff_ && displayDimmed_) {
        powerDomain_->ChangeToStateEnterPowerOffWithPower();
        return false;
    }
    return true;
}

void AppStateCharging::FinishedDimmingDisplay()
{
    LOG(INFO) << "Backlight dimmed. Change to state EnterPowerOffWithPower";
    // Only notes the end of the dimming; the next unpaused tick makes the change, and only if the
    // head has answered too.
    displayDimmed_ = true;
}

void AppStateCharging::OnSimpleHeadPowerStateChanged(SimpleHeadPowerStateId state)
{
    if (state != SimpleHeadPowerStateId::TurnedOff) {
        LOG(ERROR) << "Failed to turn off head: " << kesto::GetErrorMessage(kHeadPowerFailed);
    }
    // Set after a failure as well, so the flag means that the head has answered. A head that fails
    // to switch off is logged and does not hold the instrument in this state.
    headIsOff_ = true;
}

}  // namespace korvan::core
