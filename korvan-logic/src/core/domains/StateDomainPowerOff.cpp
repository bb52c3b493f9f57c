/*
 * Chooses how to switch off by whether a power source is attached: charging if it is, power-down
 * if not. The ChangeTo methods let the states move on later.
 */
#include "korvan-logic/core/domains/StateDomainPowerOff.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "kesto-power/IPowerManager.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/PowerOffStates/AppStateCharging.h"
#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerDown.h"
#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerOffWithPower.h"

namespace korvan::core {

StateDomainPowerOff::StateDomainPowerOff(std::shared_ptr<AppComponents> components, AppController* controller,
                                         int batteryProtection) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    batteryProtection_(batteryProtection)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainPowerOff::CreateInitialState()
{
    const auto powerManager = components_->GetPowerManager();
    // Without a power manager the source counts as not attached.
    if (powerManager && powerManager->IsPowerSourceAttached()) {
        return std::make_unique<AppStateCharging>(components_, this);
    }
    // Any nonzero value turns the flag on: 1 and 2 both give true, 0 gives false. The value has no
    // effect when charging was chosen above.
    return std::make_unique<AppStateEnterPowerDown>(components_, this, batteryProtection_ != 0);
}

// Passes false whatever batteryProtection_ holds; the flag matters only when power-down is the
// first state.
void StateDomainPowerOff::ChangeToStateEnterPowerDown()
{
    ChangeState(std::make_unique<AppStateEnterPowerDown>(components_, this, false));
}

void StateDomainPowerOff::ChangeToStateEnterPowerOffWithPower()
{
    ChangeState(std::make_unique<AppStateEnterPowerOffWithPower>(components_, this));
}

void StateDomainPowerOff::ChangeToStateCharging()
{
    ChangeState(std::make_unique<AppStateCharging>(components_, this));
}

}  // namespace korvan::core
