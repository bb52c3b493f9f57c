#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Log-in at the instrument: user name, password and their refusals.
class StateDomainLogin : public StateDomainRegular {
public:
    static constexpr const char* kName = "Login";

    StateDomainLogin(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateEnterUserName();
    // session: the login session opened for the entered user name.
    void ChangeToStateEnterPassword(user::SessionId session);
    void ChangeToStateWrongPassword(user::SessionId session);
    // code: why the user manager refused the user name.
    void ChangeToStateBlockedUser(kesto::ErrorCode code);
};

}  // namespace korvan::core
