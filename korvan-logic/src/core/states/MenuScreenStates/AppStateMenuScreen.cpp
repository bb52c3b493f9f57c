#include "korvan-logic/core/states/MenuScreenStates/AppStateMenuScreen.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

namespace korvan::core {

AppStateMenuScreen::AppStateMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components),
    AppStateCalibrationAllowed(components)
{
}

void AppStateMenuScreen::OnEnter()
{
    InitScreen();
}

void AppStateMenuScreen::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
