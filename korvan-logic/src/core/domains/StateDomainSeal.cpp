/*
 * Runs the seal domain with AppStateBreakSeal as its first state, built from the components and
 * the domain itself; no further state is opened here.
 */
#include "korvan-logic/core/domains/StateDomainSeal.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/SealStates/AppStateBreakSeal.h"

namespace korvan::core {

StateDomainSeal::StateDomainSeal(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainSeal::CreateInitialState()
{
    return std::make_unique<AppStateBreakSeal>(components_, this);
}

}  // namespace korvan::core
