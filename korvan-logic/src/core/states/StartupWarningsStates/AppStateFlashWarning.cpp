#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"

namespace korvan::core {

AppStateFlashWarning::AppStateFlashWarning(std::shared_ptr<AppComponents> components,
                                           StateDomainStartupWarnings* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components)
{
}

void AppStateFlashWarning::OnEnter()
{
    InitScreen();
}

void AppStateFlashWarning::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
