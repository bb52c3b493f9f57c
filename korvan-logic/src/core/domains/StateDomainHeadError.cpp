/*
 * Opens a single state with the head exception the domain was built with, and offers a way on to
 * the general error domain through the controller.
 */
#include "korvan-logic/core/domains/StateDomainHeadError.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/states/HeadErrorStates/AppStateHeadError.h"

namespace korvan::core {

StateDomainHeadError::StateDomainHeadError(std::shared_ptr<AppComponents> components, AppController* controller,
                                           const gas::Exception& exception) :
    StateDomain(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    exception_(exception)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainHeadError::CreateInitialState()
{
    return std::make_unique<AppStateHeadError>(components_, this, exception_);
}

// Forwards the exception given by the caller, not exception_, so it may differ from the one that
// opened this domain.
void StateDomainHeadError::ChangeToDomainErrorWithHeadException(const gas::Exception& exception)
{
    controller_->ChangeToDomainErrorWithHeadException(exception);
}

}  // namespace korvan::core
