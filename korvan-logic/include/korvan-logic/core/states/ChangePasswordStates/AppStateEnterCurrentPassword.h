#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainChangePassword;

// Stand-in until the password-change states are built: shows the empty screen.
class AppStateEnterCurrentPassword : public AppState {
public:
    static constexpr const char* kName = "EnterCurrentPassword";

    AppStateEnterCurrentPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                                 user::SessionId session);
    void OnEnter() override;
    user::SessionId GetSession() const { return session_; }

private:
    user::SessionId session_;
};

}  // namespace korvan::core
