#include "korvan-logic/core/states/MenuScreenStates/AppStateSubMenuScreen.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

namespace korvan::core {

AppStateSubMenuScreen::AppStateSubMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components),
    AppStateCalibrationAllowed(components)
{
}

void AppStateSubMenuScreen::OnEnter()
{
    InitScreen();
}

void AppStateSubMenuScreen::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
