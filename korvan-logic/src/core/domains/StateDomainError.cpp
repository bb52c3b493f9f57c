/*
 * Opens the error state with the code the domain was built with. An optional head exception is
 * kept beside the code in the domain and is not handed to that state.
 */
#include "korvan-logic/core/domains/StateDomainError.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/ErrorStates/AppStateError.h"

namespace korvan::core {

StateDomainError::StateDomainError(std::shared_ptr<AppComponents> components, AppController* controller,
                                   kesto::ErrorCode code, std::optional<gas::Exception> headException) :
    StateDomain(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    code_(code),
    headException_(std::move(headException))
{
}

std::optional<std::unique_ptr<AppState>> StateDomainError::CreateInitialState()
{
    return std::make_unique<AppStateError>(components_, this, code_);
}

}  // namespace korvan::core
