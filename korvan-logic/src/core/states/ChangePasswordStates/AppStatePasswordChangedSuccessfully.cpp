#include "korvan-logic/core/states/ChangePasswordStates/AppStatePasswordChangedSuccessfully.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"

namespace korvan::core {

AppStatePasswordChangedSuccessfully::AppStatePasswordChangedSuccessfully(std::shared_ptr<AppComponents> components,
                                                                         StateDomainChangePassword* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStatePasswordChangedSuccessfully::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
