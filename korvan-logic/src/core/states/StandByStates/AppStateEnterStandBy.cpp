#include "korvan-logic/core/states/StandByStates/AppStateEnterStandBy.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainStandBy.h"

namespace korvan::core {

AppStateEnterStandBy::AppStateEnterStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateEnterStandBy::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
