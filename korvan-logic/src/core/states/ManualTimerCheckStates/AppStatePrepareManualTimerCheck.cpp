#include "korvan-logic/core/states/ManualTimerCheckStates/AppStatePrepareManualTimerCheck.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"

namespace korvan::core {

AppStatePrepareManualTimerCheck::AppStatePrepareManualTimerCheck(std::shared_ptr<AppComponents> components,
                                                                 StateDomainManualTimerCheck* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStatePrepareManualTimerCheck::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
