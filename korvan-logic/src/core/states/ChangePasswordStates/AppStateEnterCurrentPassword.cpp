#include "korvan-logic/core/states/ChangePasswordStates/AppStateEnterCurrentPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"

namespace korvan::core {

AppStateEnterCurrentPassword::AppStateEnterCurrentPassword(std::shared_ptr<AppComponents> components,
                                                           StateDomainChangePassword* domain, user::SessionId session) :
    AppState(std::move(components), domain, kName),
    session_(session)
{
}

void AppStateEnterCurrentPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
