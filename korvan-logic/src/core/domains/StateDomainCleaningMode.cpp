/*
 * Sets up a regular domain with AppStateCleaningMode as its starting state; the inactivity timer
 * setting is looked up in the catalogue by the domain's name and not fixed here.
 */
#include "korvan-logic/core/domains/StateDomainCleaningMode.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/CleaningModeStates/AppStateCleaningMode.h"

namespace korvan::core {

StateDomainCleaningMode::StateDomainCleaningMode(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainCleaningMode::CreateInitialState()
{
    return std::make_unique<AppStateCleaningMode>(components_, this);
}

}  // namespace korvan::core
