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
    void OnEnter() override;
    void OnKeyboardInputComplete(const std::string& text) override;
    void OnPowerButtonPressed() override;
    user::SessionId GetSession() const { return session_; }

private:
    std::shared_ptr<user::UserManager> userManager_;
    user::SessionId session_;
};

}  // namespace korvan::core
