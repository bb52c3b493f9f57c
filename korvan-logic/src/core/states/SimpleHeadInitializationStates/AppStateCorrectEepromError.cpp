#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateCorrectEepromError.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"

namespace korvan::core {

AppStateCorrectEepromError::AppStateCorrectEepromError(std::shared_ptr<AppComponents> components,
                                                       StateDomainSimpleHeadInitialization* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateCorrectEepromError::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
