#include "korvan-logic/core/states/ChangePasswordStates/AppStateNewPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"

namespace korvan::core {

AppStateNewPassword::AppStateNewPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                                         user::SessionId session, const std::string& /*currentPassword*/) :
    AppState(std::move(components), domain, kName),
    session_(session)
{
}

void AppStateNewPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
