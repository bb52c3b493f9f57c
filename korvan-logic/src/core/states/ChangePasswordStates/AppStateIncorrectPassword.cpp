#include "korvan-logic/core/states/ChangePasswordStates/AppStateIncorrectPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"

namespace korvan::core {

AppStateIncorrectPassword::AppStateIncorrectPassword(std::shared_ptr<AppComponents> components,
                                                     StateDomainChangePassword* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateIncorrectPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
