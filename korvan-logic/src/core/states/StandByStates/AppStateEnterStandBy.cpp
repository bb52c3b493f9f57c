/*
 * Takes the device from running to stand-by in two strands that run side by side: the head is
 * powered down while the display dims. OnEnter starts both; the end of dimming starts a timer
 * task, and EnterStandBy, run by that task, holds back until headIsOff_ is set. It then leaves for
 * the stand-by state that matches the power source. A power button press or an accepted domain
 * request breaks off towards the exit state.
 */
#include "korvan-logic/core/states/StandByStates/AppStateEnterStandBy.h"

#include <chrono>
#include <utility>

#include <easylogging++.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/domains/StateDomainStandBy.h"
#include "korvan-logic/core/states/PowerOffStates/WebDomainCheck.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

namespace {

// Time between two looks at headIsOff_; a head that reports late delays stand-by by up to one more
// period.
constexpr std::chrono::milliseconds kStandByPeriod{250};
constexpr kesto::Duration kDimmingStep = std::chrono::milliseconds(25);
constexpr kesto::ErrorCode kHeadPowerFailed = static_cast<kesto::ErrorCode>(-82001);

}  // namespace

AppStateEnterStandBy::AppStateEnterStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain) :
    AppState(std::move(components), domain, kName),
    standByDomain_(domain)
{
}

AppStateEnterStandBy::~AppStateEnterStandBy() = default;

void AppStateEnterStandBy::OnEnter()
{
    LOG(TRACE) << "Entering Standby";
    if (screen_) {
        screen_->ShowGoingToStandByScreen();
    }
    SwitchHeadOff([this](SimpleHeadPowerStateId state) { OnSimpleHeadPowerStateChanged(state); });
    // After stand-by the flash warning is shown again.
    if (const auto status = components_->GetGlobalStatus()) {
        status->flashWarning = false;
    }
    if (const auto display = Display()) {
        display->SetNormalBacklight();
        display->StartDimming(sigc::mem_fun(*this, &AppStateEnterStandBy::FinishedDimmingDisplay), kDimmingStep);
    }
}

// Any answer sets the flag, a failed one too: the failure is logged, but stand-by does not wait
// for a head that will not turn off.
void AppStateEnterStandBy::OnSimpleHeadPowerStateChanged(SimpleHeadPowerStateId state)
{
    if (state != SimpleHeadPowerStateId::TurnedOff) {
        LOG(ERROR) << "Failed to turn off head: " << kesto::GetErrorMessage(kHeadPowerFailed);
    }
    headIsOff_ = true;
}

void AppStateEnterStandBy::FinishedDimmingDisplay()
{
    LOG(INFO) << "Backlight finished dimming";
    if (screen_) {
        screen_->SetBlackScreenHidden(false);
    }
    standByTask_ = components_->GetMainloop()->CreateTimerTask([this]() { return EnterStandBy(); }, kStandByPeriod);
}

// Returning true keeps the timer task going for another look at the head; false ends it once the
// state change is made.
bool AppStateEnterStandBy::EnterStandBy()
{
    if (!headIsOff_) {
        LOG(INFO) << "Waiting for head to power off";
        return true;
    }
    if (const auto display = Display()) {
        display->SetLcdOn(false);
    }
    if (const auto users = components_->GetUserManager()) {
        users->LogOutAllSessions();
    }
    if (components_->GetPowerManager()->IsPowerSourceAttached()) {
        LOG(TRACE) << "Switch to StandByWithPower";
        standByDomain_->ChangeToStateStandByWithPower();
    } else {
        LOG(TRACE) << "Switch to StandByWithoutPower";
        standByDomain_->ChangeToStateStandBy();
    }
    return false;
}

void AppStateEnterStandBy::OnPowerButtonPressed()
{
    if (const auto display = Display()) {
        display->Interrupt();
    }
    standByDomain_->ChangeToStateExitStandBy();
}

// An empty result means the request was accepted, not that the domain is reached: the exit state
// wakes the device first and then moves to the requested or default domain.
std::optional<std::string> AppStateEnterStandBy::TryTransitionTo(const std::string& domainName)
{
    if (auto refusal = RefuseUnreachableDomain(domainName, GetName(), domain_->GetName())) {
        return refusal;
    }
    standByDomain_->ChangeToStateExitStandBy();
    return std::nullopt;
}

}  // namespace korvan::core
