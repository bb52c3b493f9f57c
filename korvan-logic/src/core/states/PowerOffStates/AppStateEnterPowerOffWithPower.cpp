#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerOffWithPower.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainPowerOff.h"

namespace korvan::core {

AppStateEnterPowerOffWithPower::AppStateEnterPowerOffWithPower(std::shared_ptr<AppComponents> components,
                                                               StateDomainPowerOff* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateEnterPowerOffWithPower::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
