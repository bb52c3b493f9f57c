#include "korvan-logic/core/states/ChangePasswordStates/AppStateConfirmNewPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"

namespace korvan::core {

AppStateConfirmNewPassword::AppStateConfirmNewPassword(std::shared_ptr<AppComponents> components,
                                                       StateDomainChangePassword* domain, user::SessionId session,
                                                       const std::string& /*currentPassword*/,
                                                       const std::string& /*newPassword*/) :
    AppState(std::move(components), domain, kName),
    session_(session)
{
}

void AppStateConfirmNewPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
