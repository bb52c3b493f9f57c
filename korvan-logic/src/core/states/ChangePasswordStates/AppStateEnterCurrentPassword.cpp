/*
 * Asks for the current password and has the user manager verify it before a new one may be
 * entered. The entry is kept in checked_ while hashing and verification run, and OnChecked() turns
 * the resulting code into the next state. Forget() ends the wait and wipes the entry, and runs on
 * the answer, on leaving the state and on destruction.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStateEnterCurrentPassword.h"

#include <libintl.h>
#include <sodium.h>

#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/user/PasswordHashAhead.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateEnterCurrentPassword::AppStateEnterCurrentPassword(std::shared_ptr<AppComponents> components,
                                                           StateDomainChangePassword* domain, user::SessionId session) :
    AppStateOf(components, domain),
    userManager_(components->GetUserManager()),
    session_(session)
{
}

AppStateEnterCurrentPassword::~AppStateEnterCurrentPassword()
{
    Forget();
}

void AppStateEnterCurrentPassword::OnEnter()
{
    ShowPasswordInput(std::nullopt, std::string(gettext("CURRENT PASSWORD")));
}

void AppStateEnterCurrentPassword::OnExit()
{
    Forget();
}

void AppStateEnterCurrentPassword::Forget()
{
    asking_.reset();
    // Zeroed before clear(), which only sets the length to zero and leaves the bytes in the
    // buffer. Running this again on an empty string does no harm.
    sodium_memzero(checked_.data(), checked_.size());
    checked_.clear();
}

void AppStateEnterCurrentPassword::OnKeyboardInputComplete(const std::string& text)
{
    // This must come before checked_ is assigned, because the running verification still reads it.
    if (asking_) {
        return;  // the last password is still being checked
    }
    checked_ = text;
    if (!userManager_) {
        OnChecked(user::UserManager::kInvalidSession);
        return;
    }
    asking_ = std::make_shared<int>(0);
    // checked_ holds the password until the answer comes or the state is left.
    const auto verify = [this] {
        userManager_->VerifyPasswordAsync(session_, checked_, asking_, [this](kesto::ErrorCode code) {
            asking_.reset();
            OnChecked(code);
        });
    };
    // A local user's hash is made on a thread of its own first; the screen
    // stays as it is meanwhile.
    user::ForSessionUserOffLoop(*userManager_, session_, text, asking_, verify);
}

void AppStateEnterCurrentPassword::OnChecked(kesto::ErrorCode code)
{
    if (code == kesto::kNoError) {
        // Forget() empties checked_, so the password is copied first for the next state, and the
        // copy is wiped once that call returns.
        std::string current = checked_;
        Forget();
        GetDomain().ChangeToStateNewPassword(current);
        sodium_memzero(current.data(), current.size());
        return;
    }
    Forget();
    if (code == user::UserManager::kUserBlocked) {
        LOG(WARNING) << "User is blocked while changing the password";
        GetDomain().ChangeToStateUserBlocked();
        return;
    }
    // Codes other than success and a blocked user end here, including the one passed when there is
    // no user manager.
    GetDomain().ChangeToStateIncorrectPassword();
}

void AppStateEnterCurrentPassword::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
