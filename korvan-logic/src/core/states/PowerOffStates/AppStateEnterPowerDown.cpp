#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerDown.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainPowerOff.h"

namespace korvan::core {

AppStateEnterPowerDown::AppStateEnterPowerDown(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain,
                                               bool batteryProtection) :
    AppState(std::move(components), domain, kName),
    batteryProtection_(batteryProtection)
{
}

void AppStateEnterPowerDown::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
