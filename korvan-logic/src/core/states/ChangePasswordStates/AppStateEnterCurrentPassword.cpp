#include "korvan-logic/core/states/ChangePasswordStates/AppStateEnterCurrentPassword.h"

#include <libintl.h>

#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateEnterCurrentPassword::AppStateEnterCurrentPassword(std::shared_ptr<AppComponents> components,
                                                           StateDomainChangePassword* domain, user::SessionId session) :
    AppStateOf(components, domain),
    userManager_(components->GetUserManager()),
    session_(session)
{
}

void AppStateEnterCurrentPassword::OnEnter()
{
    ShowPasswordInput(std::nullopt, std::string(gettext("CURRENT PASSWORD")));
}

void AppStateEnterCurrentPassword::OnKeyboardInputComplete(const std::string& text)
{
    const kesto::ErrorCode code =
        userManager_ ? userManager_->VerifyPassword(session_, text) : user::UserManager::kInvalidSession;
    if (code == kesto::kNoError) {
        GetDomain().ChangeToStateNewPassword(text);
        return;
    }
    if (code == user::UserManager::kUserBlocked) {
        LOG(WARNING) << "User is blocked while changing the password";
        GetDomain().ChangeToStateUserBlocked();
        return;
    }
    GetDomain().ChangeToStateIncorrectPassword();
}

void AppStateEnterCurrentPassword::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
