#pragma once

#include <optional>
#include <set>
#include <string>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/user/IUserManager.h"

namespace korvan::user {

// What user administration and the site ask about the session of a request:
// whether it is logged in, whose it is and what its user may do.
class ISessionRights {
public:
    virtual ~ISessionRights() = default;
    virtual bool IsLoggedIn(SessionId session) const = 0;
    virtual bool IsUserOfType(SessionId session, const std::set<kesto::UserType>& types) = 0;
    virtual std::optional<kesto::UserType> GetUserType(SessionId session) = 0;
    virtual std::optional<std::string> GetUniqueName(SessionId session) = 0;
    // Whether the session was opened with a user key (its user is the key's).
    virtual bool IsKeySession(SessionId /*session*/) const { return false; }
};

// The session user's type as the logs name it ("Undefined" without one).
std::string TypeText(ISessionRights& rights, SessionId session);

// 0 when the session is logged in and a user administrator, else the code,
// logged with the given action ("cannot add a new user").
kesto::ErrorCode CheckUserAdmin(ISessionRights& rights, SessionId session, const std::string& action, bool log);

}  // namespace korvan::user
