#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadChecks.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"

namespace korvan::core {

AppStateSimpleHeadChecks::AppStateSimpleHeadChecks(std::shared_ptr<AppComponents> components,
                                                   StateDomainSimpleHeadInitialization* domain, bool force) :
    AppState(std::move(components), domain, kName),
    force_(force)
{
}

void AppStateSimpleHeadChecks::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
