#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"

namespace korvan::user {
class UserManager;
}

namespace korvan::core {

class StateDomainChangePassword;

// Keyboard entry of the current password. A wrong one counts against the
// user's failed attempts like a wrong login; at the limit the user is blocked.
class AppStateEnterCurrentPassword
    : public AppStateOf<AppStateEnterCurrentPassword, StateDomainChangePassword, AppStateKeyboardInput> {
public:
    static constexpr const char* kName = "WaitForCurrentPassword";

    AppStateEnterCurrentPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                                 user::SessionId session);
    ~AppStateEnterCurrentPassword() override;
    void OnEnter() override;
    void OnExit() override;
    void OnKeyboardInputComplete(const std::string& text) override;
    void OnPowerButtonPressed() override;
    user::SessionId GetSession() const { return session_; }

private:
    void OnChecked(kesto::ErrorCode code);
    void Forget();

    std::shared_ptr<user::UserManager> userManager_;
    user::SessionId session_;
    // Held while the password is being checked (perhaps by the directory); an
    // answer that comes after the state was left finds it gone and is dropped.
    std::shared_ptr<int> asking_;
    std::string checked_;
};

}  // namespace korvan::core
