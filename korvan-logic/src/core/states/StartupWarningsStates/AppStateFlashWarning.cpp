#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"

namespace korvan::core {

AppStateFlashWarning::AppStateFlashWarning(std::shared_ptr<AppComponents> components,
                                           StateDomainStartupWarnings* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateFlashWarning::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
