/*
 * Moves between the main menu, the submenu and the instrument info, starting with the main menu.
 * Each change builds a new state from the components and this domain alone, so a state gets
 * nothing from here about an earlier visit.
 */
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/MenuScreenStates/AppStateInstrumentInfo.h"
#include "korvan-logic/core/states/MenuScreenStates/AppStateMenuScreen.h"
#include "korvan-logic/core/states/MenuScreenStates/AppStateSubMenuScreen.h"

namespace korvan::core {

StateDomainMenuScreen::StateDomainMenuScreen(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainMenuScreen::CreateInitialState()
{
    return std::make_unique<AppStateMenuScreen>(components_, this);
}

// Builds the same state as CreateInitialState, but goes through ChangeState because another state
// is active by now.
void StateDomainMenuScreen::ChangeToStateMenuScreen()
{
    ChangeState(std::make_unique<AppStateMenuScreen>(components_, this));
}

void StateDomainMenuScreen::ChangeToStateSubMenuScreen()
{
    ChangeState(std::make_unique<AppStateSubMenuScreen>(components_, this));
}

void StateDomainMenuScreen::ChangeToStateInstrumentInfo()
{
    ChangeState(std::make_unique<AppStateInstrumentInfo>(components_, this));
}

}  // namespace korvan::core
