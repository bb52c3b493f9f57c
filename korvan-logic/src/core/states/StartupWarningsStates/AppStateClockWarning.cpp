#include "korvan-logic/core/states/StartupWarningsStates/AppStateClockWarning.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"

namespace korvan::core {

AppStateClockWarning::AppStateClockWarning(std::shared_ptr<AppComponents> components,
                                           StateDomainStartupWarnings* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateClockWarning::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
