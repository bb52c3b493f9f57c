#include "korvan-logic/core/states/LoginStates/AppStateEnterPassword.h"

#include <libintl.h>

#include <chrono>
#include <utility>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainLogin.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/PasswordHashAhead.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateEnterPassword::AppStateEnterPassword(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                                             user::SessionId session) :
    AppStateOf(components, domain),
    loginService_(components->GetLoginService()),
    userManager_(components->GetUserManager()),
    mainloop_(components->GetMainloop()),
    session_(session)
{
}

AppStateEnterPassword::~AppStateEnterPassword() = default;

void AppStateEnterPassword::OnEnter()
{
    if (!userManager_) {
        LOG(ERROR) << "No user manager: nobody can log in";
        return;
    }
    const auto [code, days] = userManager_->GetTimeUntilPasswordExpiration(session_);
    if (code != kesto::kNoError) {
        LOG(ERROR) << "Failed to get remaining days until password expiration: " << kesto::GetErrorMessage(code);
    }
    if (days && *days <= 0) {
        LOG(WARNING) << "Password is expired";
        // Requested first, so this change is the one carried out.
        domain_->ChangeToDomainChangePassword(session_);
    }
    // Somebody else's login (a browser's) must not let this user past the password.
    if (IsOwnUserLoggedIn()) {
        domain_->ChangeToDomainMenuScreen();
        return;
    }
    StartKeyboardInput();
    ShowPasswordInput(std::nullopt, std::string(gettext("PASSWORD")));
}

bool AppStateEnterPassword::IsOwnUserLoggedIn() const
{
    if (!loginService_ || !loginService_->IsLoggedIn()) {
        return false;
    }
    const user::SessionId registered = loginService_->GetSessionId();
    if (!userManager_->IsLoggedIn(registered)) {
        return false;
    }
    const auto registeredUser = userManager_->GetUniqueName(registered);
    return registeredUser && registeredUser == userManager_->GetUniqueName(session_);
}

void AppStateEnterPassword::OnExit()
{
    asking_.reset();
    StopKeyboardInput();
}

void AppStateEnterPassword::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

void AppStateEnterPassword::OnKeyboardInputComplete(const std::string& password)
{
    if (!userManager_) {
        return;
    }
    if (asking_) {
        return;  // the last password is still being checked
    }
    asking_ = std::make_shared<int>(0);
    const auto logIn = [this, password] {
        userManager_->LogInAsync(session_, password, asking_, [this](kesto::ErrorCode code) {
            asking_.reset();
            OnLogInAnswered(code);
        });
    };
    // A local user's password hash takes a large part of a second: it is
    // computed first on a thread of its own, and the log-in then takes it
    // ready-made. The password screen stays as it is meanwhile.
    user::ForSessionUserOffLoop(*userManager_, session_, password, asking_, logIn);
}

void AppStateEnterPassword::OnLogInAnswered(kesto::ErrorCode code)
{
    if (code == kesto::kNoError) {
        domain_->ChangeToDomainAppStart();
    } else if (code == user::UserManager::kWrongPassword) {
        GetDomain().ChangeToStateWrongPassword(session_);
    } else if (code == user::UserManager::kPasswordExpired) {
        ShowPasswordExpiredNotice();
    } else if (code == user::UserManager::kUserBlocked) {
        GetDomain().ChangeToStateBlockedUser(user::UserManager::kUserBlocked);
    } else {
        LOG(ERROR) << "Unhandeled error code " << kesto::GetErrorCodeLabel(code);
    }
}

void AppStateEnterPassword::ShowPasswordExpiredNotice()
{
    // The notice has no keyboard; keys typed now belong to nobody.
    StopKeyboardInput();
    if (screen_) {
        screen_->ShowPasswordExpiredScreen();
    }
    const unsigned milliseconds =
        configurations_ ? configurations_->GetLocalUI().GetPasswordExpiredInfoDurationMs() : 1500U;
    if (!mainloop_) {
        domain_->ChangeToDomainChangePassword(session_);
        return;
    }
    // The task belongs to the state: leaving earlier cancels the change.
    noticeTimer_ = mainloop_->CreateTimerTask(
        [this] {
            domain_->ChangeToDomainChangePassword(session_);
            return false;
        },
        std::chrono::milliseconds(milliseconds));
}

}  // namespace korvan::core
