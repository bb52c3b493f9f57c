#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"

namespace korvan::core {

AppStateSimpleHeadUpdate::AppStateSimpleHeadUpdate(std::shared_ptr<AppComponents> components,
                                                   StateDomainSimpleHeadInitialization* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateSimpleHeadUpdate::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
