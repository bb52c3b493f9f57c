#include "korvan-logic/core/states/MenuScreenStates/AppStateSubMenuScreen.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

namespace korvan::core {

AppStateSubMenuScreen::AppStateSubMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateSubMenuScreen::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
