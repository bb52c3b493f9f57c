/*
 * Leads through a manual timer check in four states: prepare, count down to the start, count down
 * the check itself and conclude. The measured time is not stored in the domain but goes straight
 * into the concluding state, together with the permitted tolerance.
 */
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateConcludeManualTimerCheck.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateCountDownManualTimerCheck.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateCountDownToStartManualTimerCheck.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStatePrepareManualTimerCheck.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {
namespace {

constexpr float kDefaultTolerancePercent = 0.25F;

}  // namespace

StateDomainManualTimerCheck::StateDomainManualTimerCheck(std::shared_ptr<AppComponents> components,
                                                         AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainManualTimerCheck::CreateInitialState()
{
    return std::make_unique<AppStatePrepareManualTimerCheck>(components_, this);
}

void StateDomainManualTimerCheck::ChangeToStateCountDownToStartManualTimerCheck()
{
    ChangeState(std::make_unique<AppStateCountDownToStartManualTimerCheck>(components_, this));
}

void StateDomainManualTimerCheck::ChangeToStateCountDownManualTimerCheck()
{
    ChangeState(std::make_unique<AppStateCountDownManualTimerCheck>(components_, this));
}

void StateDomainManualTimerCheck::ChangeToStateConcludeManualTimerCheck(float measuredSeconds)
{
    // The tolerance is read when the check concludes, not when the domain is built, so a
    // configuration present by then is the one that counts.
    const auto configurations = components_->GetConfigurations();
    const float tolerance =
        configurations ? configurations->GetTimeCalibration().GetToleranceInPercent() : kDefaultTolerancePercent;
    ChangeState(std::make_unique<AppStateConcludeManualTimerCheck>(components_, this, measuredSeconds, tolerance));
}

}  // namespace korvan::core
