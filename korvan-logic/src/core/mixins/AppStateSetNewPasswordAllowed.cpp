/*
 * Lets a state accept a password change sent over the web: the user manager decides on it, and the
 * domain goes to the menu afterwards.
 */
#include "korvan-logic/core/mixins/AppStateSetNewPasswordAllowed.h"

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateSetNewPasswordAllowed::AppStateSetNewPasswordAllowed(const std::shared_ptr<AppComponents>& components) :
    passwordUserManager_(components->GetUserManager())
{
}

// Not delegating: the virtual base's components may only be read once this
// object's own construction has begun, in the member initialisers.
AppStateSetNewPasswordAllowed::AppStateSetNewPasswordAllowed() :
    AppState(),
    passwordUserManager_(components_->GetUserManager())
{
}

AppStateSetNewPasswordAllowed::~AppStateSetNewPasswordAllowed() = default;

kesto::ErrorCode AppStateSetNewPasswordAllowed::OnWebSetNewPassword(user::SessionId session,
                                                                    const std::string& currentPassword,
                                                                    const std::string& newPassword)
{
    // Without a user manager the AppState default answers, and the change to the menu below is not
    // requested.
    if (!passwordUserManager_) {
        return AppState::OnWebSetNewPassword(session, currentPassword, newPassword);
    }
    const kesto::ErrorCode code = passwordUserManager_->ChangePassword(session, currentPassword, newPassword);
    // Not tied to the result: a wrong current password also leads to the menu, and the caller
    // learns of it from the returned code.
    domain_->ChangeToDomainMenuScreen();
    return code;
}

}  // namespace korvan::core
