/*
 * Hands the head exception given at construction to the error domain as soon as the state is
 * entered; later head errors are only logged, so the first one stays the reported cause.
 */
#include "korvan-logic/core/states/HeadErrorStates/AppStateHeadError.h"

#include <utility>

#include "kesto-utils/Log.h"

namespace korvan::core {

AppStateHeadError::AppStateHeadError(std::shared_ptr<AppComponents> components, StateDomainHeadError* domain,
                                     const gas::Exception& exception) :
    AppStateOf(std::move(components), domain),
    exception_(exception)
{
}

void AppStateHeadError::OnEnter()
{
    GetDomain().ChangeToDomainErrorWithHeadException(exception_);
}

void AppStateHeadError::OnHeadError(const gas::Exception& exception)
{
    LOG(WARNING) << "Try to overwrite head error state with other head error: " << gas::ToString(exception);
}

}  // namespace korvan::core
