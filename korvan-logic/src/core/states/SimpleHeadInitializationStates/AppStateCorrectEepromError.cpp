/*
 * Handles a head whose EEPROM must be reset and sends it back to the checks afterwards. The
 * dialog's reset choice starts an asynchronous job on the head controller, whose completion signal
 * leads on to switching the head off. Once the head is reported as TurnedOff, the checks state
 * takes over and switches it on again. A failed job or a failed switch-off ends in OnError, while
 * the dialog's other choice and the power button lead to the power-off domain.
 */
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateCorrectEepromError.h"

#include <utility>

#include "kesto-utils/Log.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

AppStateCorrectEepromError::AppStateCorrectEepromError(std::shared_ptr<AppComponents> components,
                                                       StateDomainSimpleHeadInitialization* domain) :
    AppStateOf(std::move(components), domain)
{
    // Tied to this trackable state: the connection ends with it.
    const auto head = components_->GetSimpleHeadController();
    if (auto* completed = head ? head->GetAsyncJobCompleted() : nullptr) {
        completed->Connect(sigc::mem_fun(*this, &AppStateCorrectEepromError::SimpleHeadControllerAsyncJobDone));
    }
}

void AppStateCorrectEepromError::OnEnter()
{
    if (screen_) {
        screen_->ShowResetEepromDialog(sigc::hide(sigc::mem_fun(*this, &AppStateCorrectEepromError::ResetEeprom)),
                                       sigc::hide(sigc::mem_fun(*this, &AppStateCorrectEepromError::PowerOff)));
    }
}

void AppStateCorrectEepromError::OnPowerButtonPressed()
{
    PowerOff();
}

void AppStateCorrectEepromError::PowerOff()
{
    GetDomain().ChangeToDomainPowerOff();
}

void AppStateCorrectEepromError::ResetEeprom()
{
    // A second press would be refused by the controller as a failed reset and
    // end in the error domain, although the first reset may well succeed.
    if (resetRunning_) {
        LOG(INFO) << "Head EEPROM reset already running";
        return;
    }
    // Set before the job is started: a completion arriving during that very call would clear the
    // flag, and setting it afterwards would leave later presses ignored.
    resetRunning_ = true;
    if (const auto audit = components_->GetAudittrailWriter()) {
        audit->Write(report::IAudittrailWriter::kCategoryTechnical, kAuditReset);
    }
    if (const auto head = components_->GetSimpleHeadController()) {
        head->ResetEepromAsync();
    }
}

void AppStateCorrectEepromError::SimpleHeadControllerAsyncJobDone(bool success, gas::SimpleHeadControllerAsyncJob job)
{
    // A job of another kind leaves resetRunning_ untouched, as the reset itself may still be under
    // way.
    if (job != gas::SimpleHeadControllerAsyncJob::ResetEeprom) {
        LOG(WARNING) << "Unexpected async job: " << static_cast<int>(job);
        return;
    }
    resetRunning_ = false;
    if (!success) {
        LOG(ERROR) << "Failed to reset head EEPROM";
        OnError(kResetFailed);
        return;
    }
    headInUse_ = false;
    LOG(INFO) << "Head EEPROM reset successfully, turning off head";
    const auto head = components_->GetSimpleHeadController();
    const auto power = head ? head->GetSimpleHeadPower() : nullptr;
    if (!power) {
        // Ready stands here for "not TurnedOff": with no power object to switch off, the callback
        // takes its failure path and ends in OnError(kResetFailed).
        HeadTurnedOffCallback(SimpleHeadPowerStateId::Ready);
        return;
    }
    power->TurnOff(sigc::track_obj([this](SimpleHeadPowerStateId state) { HeadTurnedOffCallback(state); }, *this));
}

void AppStateCorrectEepromError::HeadTurnedOffCallback(SimpleHeadPowerStateId state)
{
    if (state == SimpleHeadPowerStateId::TurnedOff) {
        GetDomain().ChangeToStateSimpleHeadChecks();
        return;
    }
    LOG(ERROR) << "Failed to turn off head after resetting EEPROM";
    OnError(kResetFailed);
}

}  // namespace korvan::core
