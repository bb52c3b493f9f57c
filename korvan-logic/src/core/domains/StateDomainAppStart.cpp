/*
 * Sets up a regular domain that starts in AppStateAppStart and takes its inactivity timer setting
 * from the catalogue entry for its own name, so that name must be known there.
 */
#include "korvan-logic/core/domains/StateDomainAppStart.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/AppStartStates/AppStateAppStart.h"

namespace korvan::core {

StateDomainAppStart::StateDomainAppStart(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainAppStart::CreateInitialState()
{
    return std::make_unique<AppStateAppStart>(components_, this);
}

}  // namespace korvan::core
