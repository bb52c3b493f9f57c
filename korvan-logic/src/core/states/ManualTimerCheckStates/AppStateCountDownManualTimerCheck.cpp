#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateCountDownManualTimerCheck.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"

namespace korvan::core {

AppStateCountDownManualTimerCheck::AppStateCountDownManualTimerCheck(std::shared_ptr<AppComponents> components,
                                                                     StateDomainManualTimerCheck* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateCountDownManualTimerCheck::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
