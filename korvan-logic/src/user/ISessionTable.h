#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUserManager.h"

namespace korvan::user {

class IUser;
class LoginSession;

// The session table as the login paths use it: they open sessions into it
// and log the ones in it in and out.
class ISessionTable {
public:
    virtual ~ISessionTable() = default;
    virtual std::shared_ptr<LoginSession> GetLoginSession(SessionId session) const = 0;
    // byKey: opened with a user key, for the key's user, who is another
    // person than a local or directory user of the same name.
    virtual void AddLoginSession(const std::shared_ptr<LoginSession>& session, bool byKey = false) = 0;
    virtual bool IsLoggedIn(SessionId session) const = 0;
    // Whether some session of the user (the key's user for byKey, else the
    // local or directory user of the name) is logged in.
    virtual bool IsUserLoggedIn(const std::string& uniqueName, bool byKey = false) const = 0;
    // Whether the session was opened with a user key.
    virtual bool IsKeySession(SessionId session) const = 0;
    // The user the session was opened for, as its store knows them now.
    virtual std::shared_ptr<IUser> SessionUser(SessionId session) = 0;
    // Counts as activity of the session for the idle expiry.
    virtual void Touch(SessionId session) = 0;
    virtual std::vector<SessionId> GetSessionIds() const = 0;
    // The monotonic clock of idle times and login waits.
    virtual kesto::Duration MonotonicNow() const = 0;
    // The session has just logged in: its user's record as it is now is what
    // the login was made on.
    virtual void NoteLogin(SessionId session) = 0;
    // The session is changing its own user's password (0: none is): the
    // change does not end its login.
    virtual void SetOwnPasswordChange(SessionId session) = 0;
};

}  // namespace korvan::user
