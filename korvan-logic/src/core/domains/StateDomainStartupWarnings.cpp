/*
 * Creates the two warning states of the start-up domain, the flash warning first. The clock
 * warning is entered only through its own change method, which replaces the current state with a
 * new object built on the same components and domain.
 */
#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/StartupWarningsStates/AppStateClockWarning.h"
#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"

namespace korvan::core {

StateDomainStartupWarnings::StateDomainStartupWarnings(std::shared_ptr<AppComponents> components,
                                                       AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

// No condition is tested here: the flash warning state is created on each call.
std::optional<std::unique_ptr<AppState>> StateDomainStartupWarnings::CreateInitialState()
{
    return std::make_unique<AppStateFlashWarning>(components_, this);
}

void StateDomainStartupWarnings::ChangeToStateClockWarning()
{
    ChangeState(std::make_unique<AppStateClockWarning>(components_, this));
}

}  // namespace korvan::core
