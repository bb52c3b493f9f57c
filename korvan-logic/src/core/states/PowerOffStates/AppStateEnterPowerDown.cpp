/*
 * Switches the board off once the head is off, with a limit on how long it waits. Entering shows
 * the farewell screen, starts a periodic task, asks the head to switch off and logs everyone out.
 * The head's answer sets a flag that the periodic task reads, so the screen stays for at least one
 * period. A silent head is given a fixed number of periods, while a reported failure either ends
 * on the error screen or, under battery protection, still leads to power-off.
 */
#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerDown.h"

#include <chrono>
#include <utility>

#include <easylogging++.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainPowerOff.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateEnterPowerDown::AppStateEnterPowerDown(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain,
                                               bool batteryProtection) :
    AppState(std::move(components), domain, kName),
    batteryProtection_(batteryProtection)
{
}

AppStateEnterPowerDown::~AppStateEnterPowerDown() = default;

void AppStateEnterPowerDown::OnEnter()
{
    ShowPowerDownScreen();
    const unsigned period = configurations_ ? configurations_->GetLocalUI().GetOffScreenInfoDurationMs() : 1500U;
    // The task exists before the head is asked, so a failure reported from within that call would
    // still find it to cancel.
    if (const auto mainloop = components_->GetMainloop()) {
        powerDownTask_ = mainloop->CreateTimerTask([this]() { return EnterPowerDown(); },
                                                   std::chrono::milliseconds(period));
    }
    SwitchHeadOff([this](SimpleHeadPowerStateId state) { OnSimpleHeadPowerStateChanged(state); });
    if (const auto users = components_->GetUserManager()) {
        users->LogOutAllSessions();
    }
}

// Head errors, general errors and the power button are ignored in this state, so none of them
// diverts the switch-off.
void AppStateEnterPowerDown::OnHeadError(const gas::Exception& /*exception*/)
{
}

void AppStateEnterPowerDown::OnError(kesto::ErrorCode /*code*/)
{
}

void AppStateEnterPowerDown::OnPowerButtonPressed()
{
}

void AppStateEnterPowerDown::ShowPowerDownScreen()
{
    if (!screen_) {
        return;
    }
    if (batteryProtection_) {
        screen_->ShowInsufficientBatteryShutdownScreen();
    } else {
        screen_->ShowGoingToShutDownScreen();
    }
}

bool AppStateEnterPowerDown::EnterPowerDown()
{
    // Keeps the board's switch-off to a single call, whichever path made it.
    if (poweredOff_) {
        return false;
    }
    if (headIsOff_) {
        poweredOff_ = true;
        components_->GetPowerManager()->SwitchToPowerOff();
        return false;
    }
    LOG(ERROR) << "Cannot enter power down state, head is not turned off";
    // Every period without an answer counts; the last one allowed powers off at once. Returning
    // true before that keeps the periodic task going.
    if (++periods_ >= kHeadOffPeriods) {
        PowerOffWithoutHead("Head did not confirm its switch-off");
        return false;
    }
    return true;
}

void AppStateEnterPowerDown::OnSimpleHeadPowerStateChanged(SimpleHeadPowerStateId state)
{
    if (state == SimpleHeadPowerStateId::TurnedOff) {
        headIsOff_ = true;
        return;
    }
    LOG(ERROR) << "Failed to turn off head: " << kesto::GetErrorMessage(kHeadPowerFailed);
    if (!batteryProtection_) {
        // An ordinary power-off stops on the error screen, which records the
        // code: the operator learns that the head did not switch off, and the
        // board is not switched off under it.
        powerDownTask_.reset();
        // Names the base class on purpose: this state's own OnError does nothing, so a plain call
        // would be lost.
        AppState::OnError(kHeadPowerFailed);
        return;
    }
    // A battery that is running out is protected all the same: the head's
    // failure is recorded and the board goes off at the next period.
    if (const auto audit = components_->GetAudittrailWriter()) {
        audit->WriteCode(kHeadPowerFailed);
    }
    // Treated as off although it failed. The next period then takes the normal path, so the
    // failure is recorded once and not again by PowerOffWithoutHead.
    headIsOff_ = true;
}

void AppStateEnterPowerDown::PowerOffWithoutHead(const std::string& reason)
{
    LOG(ERROR) << reason << "; powering off anyway";
    if (const auto audit = components_->GetAudittrailWriter()) {
        audit->WriteCodeWithParameter(kHeadPowerFailed, reason);
    }
    // Marked before the call, like in the normal path, so a later period finds the work done.
    poweredOff_ = true;
    components_->GetPowerManager()->SwitchToPowerOff();
}

}  // namespace korvan::core
