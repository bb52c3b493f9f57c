#include "korvan-logic/core/states/StandByStates/AppStateStandByWithPower.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainStandBy.h"

namespace korvan::core {

AppStateStandByWithPower::AppStateStandByWithPower(std::shared_ptr<AppComponents> components,
                                                   StateDomainStandBy* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateStandByWithPower::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
