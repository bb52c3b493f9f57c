#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainChangePassword;

// Stand-in until the password-change states are built: shows the empty screen.
class AppStateNewPassword : public AppState {
public:
    static constexpr const char* kName = "NewPassword";

    AppStateNewPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                        user::SessionId session, const std::string& currentPassword);
    void OnEnter() override;
    user::SessionId GetSession() const { return session_; }

private:
    user::SessionId session_;
};

}  // namespace korvan::core
