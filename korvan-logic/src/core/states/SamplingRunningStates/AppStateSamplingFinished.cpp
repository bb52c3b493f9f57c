/*
 * Sorts an ended run by its result and passes it on at once. All the work happens in OnEnter,
 * which plays the matching sound and then changes state. The sampling status is held by reference
 * and may be empty, so each handler tests it first.
 */
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingFinished.h"

#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/sampling/SamplingResultController.h"

namespace korvan::core {

AppStateSamplingFinished::AppStateSamplingFinished(std::shared_ptr<AppComponents> components,
                                                   StateDomainSamplingRunning* domain,
                                                   std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    owner_(domain),
    status_(status)
{
}

void AppStateSamplingFinished::OnEnter()
{
    if (!status_) {
        LOG(ERROR) << "Sampling finished without a sampling record";
        return;
    }
    // A status that carries no result counts as UNKNOWN and falls to the default case, so it ends
    // like a failed run, with the failure sound.
    const SamplingResult result = status_->result ? status_->result->GetResult() : SamplingResult::UNKNOWN;
    switch (result) {
        case SamplingResult::SUCCESS:
            LOG(TRACE) << "Sampling was successfull";
            owner_->PlaySamplingSuccessSound();
            owner_->ChangeToStateRemovePetriDish();
            return;
        case SamplingResult::SUCCESS_WITH_WARNING:
            LOG(TRACE) << "Sampling was successfull with warnings";
            owner_->PlaySamplingSuccessSound();
            owner_->ChangeToStateRemovePetriDish();
            return;
        // An aborted run goes to the note state instead of straight to the done domain, so the
        // user can pick a note first.
        case SamplingResult::ABORTED:
            LOG(TRACE) << "Sampling was aborted";
            owner_->PlaySamplingFailureSound();
            owner_->ChangeToStateSamplingNote();
            return;
        case SamplingResult::FAILED:
        case SamplingResult::FAILED_TO_START_HEAD:
        case SamplingResult::FAILED_ON_HEAD_ERROR:
        case SamplingResult::FAILED_USER_INDICATED:
            LOG(TRACE) << "Sampling failed";
            break;
        default:
            LOG(TRACE) << "Unexpected sampling result";
            break;
    }
    // Also a run started from the web ends on the instrument's result screen.
    owner_->PlaySamplingFailureSound();
    owner_->ChangeToDomainSamplingDone();
}

// Errors that arrive here change neither the result nor the next state. They are only kept on the
// status, which travels on with the run.
void AppStateSamplingFinished::OnError(kesto::ErrorCode code)
{
    if (status_) {
        status_->KeepLateError(code);
    }
}

void AppStateSamplingFinished::OnHeadError(const gas::Exception& exception)
{
    if (status_) {
        status_->KeepLateHeadException(exception);
    }
}

}  // namespace korvan::core
