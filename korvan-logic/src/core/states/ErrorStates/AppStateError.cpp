#include "korvan-logic/core/states/ErrorStates/AppStateError.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainError.h"

namespace korvan::core {

AppStateError::AppStateError(std::shared_ptr<AppComponents> components, StateDomainError* domain,
                             kesto::ErrorCode code) :
    AppState(std::move(components), domain, kName),
    code_(code)
{
}

void AppStateError::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
