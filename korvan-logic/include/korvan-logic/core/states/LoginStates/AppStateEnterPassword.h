#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"

namespace kesto {
class IMainloop;
class ITimerTask;
}  // namespace kesto

namespace korvan::user {
class LoginService;
class UserManager;
}  // namespace korvan::user

namespace korvan::core {

class StateDomainLogin;

// Keyboard entry of the password of a login session; logs the session in. An
// expired password leads into the password change with the same session.
class AppStateEnterPassword : public AppStateOf<AppStateEnterPassword, StateDomainLogin, AppStateKeyboardInput> {
public:
    static constexpr const char* kName = "AppStateEnterPassword";

    AppStateEnterPassword(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                          user::SessionId session);
    ~AppStateEnterPassword() override;

    void OnEnter() override;
    void OnExit() override;
    void OnKeyboardInputComplete(const std::string& password) override;
    void OnPowerButtonPressed() override;

    user::SessionId GetSession() const { return session_; }

private:
    // Whether the registered (logged-in) session belongs to the user of this session.
    bool IsOwnUserLoggedIn() const;
    void ShowPasswordExpiredNotice();
    void OnLogInAnswered(kesto::ErrorCode code);

    std::shared_ptr<user::LoginService> loginService_;
    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::ITimerTask> noticeTimer_;
    user::SessionId session_;
    // Held while the password is being checked (perhaps by the directory); an
    // answer that comes after the state was left finds it gone and is dropped.
    std::shared_ptr<int> asking_;
};

}  // namespace korvan::core
