#pragma once

#include "korvan-logic/user/ILoginService.h"

namespace korvan::user {

// Remembers the one logged-in session of the instrument. The user manager
// registers each successful login and each logout; a login replaces whatever
// was registered, and any logout clears the registration (only one login
// exists at a time, so there is nothing else it could name). Main loop only.
class LoginService : public ILoginService {
public:
    bool IsLoggedOut() override;
    bool IsLoggedIn() override;
    void RegisterLoginWithSessionId(SessionId session) override;
    void RegisterLogoutWithSessionId(SessionId session) override;
    SessionId GetSessionId() override;

private:
    SessionId session_ = 0;
};

}  // namespace korvan::user
