#include "korvan-logic/core/states/MenuScreenStates/AppStateInstrumentInfo.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

namespace korvan::core {

AppStateInstrumentInfo::AppStateInstrumentInfo(std::shared_ptr<AppComponents> components,
                                               StateDomainMenuScreen* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components)
{
}

void AppStateInstrumentInfo::OnEnter()
{
    InitScreen();
}

void AppStateInstrumentInfo::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
