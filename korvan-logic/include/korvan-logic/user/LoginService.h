#pragma once

#include "korvan-logic/user/ILoginService.h"

namespace korvan::user {

// Stand-in until user management is built: remembers the one registered session.
class LoginService : public ILoginService {
public:
    bool IsLoggedOut() override { return session_ == 0; }
    bool IsLoggedIn() override { return session_ != 0; }
    void RegisterLoginWithSessionId(SessionId session) override { session_ = session; }
    void RegisterLogoutWithSessionId(SessionId) override { session_ = 0; }
    SessionId GetSessionId() override { return session_; }

private:
    SessionId session_ = 0;
};

}  // namespace korvan::user
