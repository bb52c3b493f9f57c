/*
 * Tells the user that the login was refused, in a dialog picked by the error code, and leads back
 * to the name entry or to the application start.
 */
#include "korvan-logic/core/states/LoginStates/AppStateBlockedUser.h"

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/domains/StateDomainLogin.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateBlockedUser::AppStateBlockedUser(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                                         kesto::ErrorCode code) :
    AppStateOf(std::move(components), domain),
    code_(code)
{
}

void AppStateBlockedUser::OnEnter()
{
    if (!screen_) {
        return;
    }
    // The lambdas hold a bare this; track_obj empties the slots when the state is destroyed, so a
    // late button press calls nothing.
    auto retry = sigc::track_obj([this](const std::string&) { GetDomain().ChangeToStateEnterUserName(); }, *this);
    auto cancel = sigc::track_obj([this](const std::string&) { domain_->ChangeToDomainAppStart(); }, *this);
    // Any code but kUserBlocked, such as an unknown name's, gets the invalid-name dialog.
    dialog_ = code_ == user::UserManager::kUserBlocked ? screen_->ShowUserBlockedDialog(retry, cancel)
                                                       : screen_->ShowInvalidUserNameDialog(retry, cancel);
}

void AppStateBlockedUser::OnPowerButtonPressed()
{
    // Same as retry, and needs no screen.
    GetDomain().ChangeToStateEnterUserName();
}

}  // namespace korvan::core
