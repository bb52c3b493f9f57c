#include "korvan-logic/core/states/MenuScreenStates/AppStateMenuScreen.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

namespace korvan::core {

AppStateMenuScreen::AppStateMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateMenuScreen::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
