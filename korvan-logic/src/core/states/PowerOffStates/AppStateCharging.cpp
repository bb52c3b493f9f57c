#include "korvan-logic/core/states/PowerOffStates/AppStateCharging.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainPowerOff.h"

namespace korvan::core {

AppStateCharging::AppStateCharging(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateCharging::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
