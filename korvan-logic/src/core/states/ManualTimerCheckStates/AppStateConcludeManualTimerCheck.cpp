#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateConcludeManualTimerCheck.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"

namespace korvan::core {

AppStateConcludeManualTimerCheck::AppStateConcludeManualTimerCheck(std::shared_ptr<AppComponents> components,
                                                                   StateDomainManualTimerCheck* domain,
                                                                   float measuredSeconds, float tolerancePercent) :
    AppState(std::move(components), domain, kName),
    measuredSeconds_(measuredSeconds),
    tolerancePercent_(tolerancePercent)
{
}

void AppStateConcludeManualTimerCheck::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
