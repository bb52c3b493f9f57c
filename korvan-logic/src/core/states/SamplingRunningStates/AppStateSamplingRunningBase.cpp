/*
 * Handles what can interrupt a sampling run: the power button, the answers of the cancel dialog,
 * and errors. The button toggles the dialog; its YES cancels a started head, aborts the shared
 * status and moves the domain to the finished state. Errors are only written to the status here
 * and change no state by themselves.
 */
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingRunningBase.h"

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

AppStateSamplingRunningBase::AppStateSamplingRunningBase() :
    AppState(),
    status_(static_cast<StateDomainSamplingRunning*>(domain_)->GetStatus()),
    head_(components_->GetSimpleHeadController()),
    owner_(static_cast<StateDomainSamplingRunning*>(domain_))
{
}

AppStateSamplingRunningBase::~AppStateSamplingRunningBase() = default;

void AppStateSamplingRunningBase::OnPowerButtonPressed()
{
    // A press while the dialog is open closes it, so presses alternate between asking and carrying
    // on.
    if (cancelDialog_) {
        cancelDialog_.reset();
        return;
    }
    if (!screen_) {
        return;
    }
    cancelDialog_ = screen_->ShowCancelSamplingDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateSamplingRunningBase::OnCancelConfirmed)),
        sigc::hide(sigc::mem_fun(*this, &AppStateSamplingRunningBase::OnCancelDeclined)));
}

void AppStateSamplingRunningBase::OnCancelConfirmed()
{
    if (!status_) {
        return;
    }
    // Only a head that was started in this run has something to cancel.
    if (status_->result && status_->result->GetResult() > SamplingResult::INITIALIZED && head_) {
        head_->CancelSampling();
    }
    // Comes after the check above, which needs the result as it stood before the abort.
    status_->Abort();
    owner_->ChangeToStateSamplingFinished();
}

void AppStateSamplingRunningBase::OnCancelDeclined()
{
    if (cancelDialog_) {
        cancelDialog_.reset();
        return;
    }
    OnPowerButtonPressed();
}

void AppStateSamplingRunningBase::OnError(kesto::ErrorCode code)
{
    // A count-down state sees the errorCode at its next tick, in UpdateRunCountDown, and ends the
    // run there.
    if (status_) {
        status_->Fail(code);
    }
}

void AppStateSamplingRunningBase::OnHeadError(const gas::Exception& exception)
{
    if (status_) {
        status_->FailOnHeadException(exception);
    }
}

}  // namespace korvan::core
