#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

#include <utility>

#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateRemovePetriDish.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingDelay.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingFinished.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingNote.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingProgress.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingSqsWait.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingStart.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

StateDomainSamplingRunning::StateDomainSamplingRunning(std::shared_ptr<AppComponents> components,
                                                       AppController* controller,
                                                       std::unique_ptr<WritableSamplingStatus>&& status) :
    StateDomainSamplingRunning(std::move(components), controller, std::move(status), kName)
{
}

StateDomainSamplingRunning::StateDomainSamplingRunning(std::shared_ptr<AppComponents> components,
                                                       AppController* controller,
                                                       std::unique_ptr<WritableSamplingStatus>&& status,
                                                       const std::string& name) :
    StateDomainRegular(std::move(components), controller, name, false),
    status_(std::move(status))
{
}

StateDomainSamplingRunning::~StateDomainSamplingRunning() = default;

std::optional<std::unique_ptr<AppState>> StateDomainSamplingRunning::CreateInitialState()
{
    return std::make_unique<AppStateSamplingDelay>(components_, this, status_);
}

void StateDomainSamplingRunning::ChangeToStateSamplingStart()
{
    ChangeState(std::make_unique<AppStateSamplingStart>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateSamplingProgress()
{
    ChangeState(std::make_unique<AppStateSamplingProgress>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateSamplingSqsWait()
{
    ChangeState(std::make_unique<AppStateSamplingSqsWait>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateSamplingFinished()
{
    ChangeState(std::make_unique<AppStateSamplingFinished>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateRemovePetriDish()
{
    ChangeState(std::make_unique<AppStateRemovePetriDish>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateSamplingNote()
{
    ChangeState(std::make_unique<AppStateSamplingNote>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToDomainSamplingDone()
{
    controller_->ChangeToDomainSamplingDone(std::move(status_));
}

void StateDomainSamplingRunning::ChangeToDomainSamplingDoneNonInteractive()
{
    controller_->ChangeToDomainSamplingDoneNonInteractive(std::move(status_));
}

StateDomainSamplingRunningNonInteractive::StateDomainSamplingRunningNonInteractive(
    std::shared_ptr<AppComponents> components, AppController* controller,
    std::unique_ptr<WritableSamplingStatus>&& status) :
    StateDomainSamplingRunning(std::move(components), controller, std::move(status), kName)
{
}

}  // namespace korvan::core
