#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateCountDownToStartManualTimerCheck.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"

namespace korvan::core {

AppStateCountDownToStartManualTimerCheck::AppStateCountDownToStartManualTimerCheck(
    std::shared_ptr<AppComponents> components, StateDomainManualTimerCheck* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateCountDownToStartManualTimerCheck::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
