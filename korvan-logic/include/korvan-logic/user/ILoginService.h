#pragma once

#include "korvan-logic/user/IUserManager.h"

namespace korvan::user {

// Which login session is the one logged in at the instrument.
class ILoginService {
public:
    // No session is registered.
    virtual bool IsLoggedOut() = 0;
    // A session is registered.
    virtual bool IsLoggedIn() = 0;
    virtual void RegisterLoginWithSessionId(SessionId session) = 0;
    virtual void RegisterLogoutWithSessionId(SessionId session) = 0;
    // The registered session, 0 when none.
    virtual SessionId GetSessionId() = 0;
    virtual ~ILoginService() = default;
};

}  // namespace korvan::user
