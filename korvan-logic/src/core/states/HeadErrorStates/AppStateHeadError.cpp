#include "korvan-logic/core/states/HeadErrorStates/AppStateHeadError.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainHeadError.h"

namespace korvan::core {

AppStateHeadError::AppStateHeadError(std::shared_ptr<AppComponents> components, StateDomainHeadError* domain,
                                     const gas::Exception& exception) :
    AppState(std::move(components), domain, kName),
    exception_(exception)
{
}

void AppStateHeadError::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
