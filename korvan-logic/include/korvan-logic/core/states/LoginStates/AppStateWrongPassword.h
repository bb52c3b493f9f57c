#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainLogin;

// Stand-in until the login states are built: shows the empty screen.
class AppStateWrongPassword : public AppState {
public:
    static constexpr const char* kName = "WrongPassword";

    AppStateWrongPassword(std::shared_ptr<AppComponents> components, StateDomainLogin* domain, user::SessionId session);
    void OnEnter() override;
    user::SessionId GetSession() const { return session_; }

private:
    user::SessionId session_;
};

}  // namespace korvan::core
