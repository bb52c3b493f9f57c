#pragma once

// What wrong passwords cost over the web, for every route that checks one (the
// login, the own password changes, the signatures, the settings approval):
// the user manager's one limiter counts them per name, per device token and
// per address. A check that must still wait is refused before anything is
// hashed; every refusal goes through the routes' refusal log.

#include <functional>
#include <memory>
#include <string>

#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// Whether this request of the route checks a password (for a route that does
// only sometimes); an empty one: always.
using ChecksPassword = std::function<bool(const Request& request)>;

// The work of a route that checks the session user's password: the request's
// address and device token become the session's for what wrong passwords
// cost, and while the session's name must still wait the request is answered
// 429 with Retry-After, its password unread.
Work LimitedPasswordCheck(std::shared_ptr<kesto::RefusalLog> refusals, Work work, ChecksPassword checks = {});

// The session user's password checked as a login checks it, counted by the
// limiter and a failure's row written: nothing when it is right; else the
// 429 of a wait that began meanwhile, or wrong (the route's own answer).
OutgoingResponsePtr CheckSessionPassword(user::UserManager& users, user::SessionId session, const std::string& password,
                                         OutgoingResponsePtr wrong);

// The 429 of a check that must still wait; nothing when it may go now.
OutgoingResponsePtr WaitRefusal(const user::UserManager& users, user::SessionId session);

// The refusal's line, once per reason and minute of the limiter's clock.
void LogRefusal(kesto::RefusalLog& refusals, const user::UserManager& users, const std::string& reason,
                const std::string& detail);

// A successful login's answer gives the browser a new device token for the
// session's user.
void GiveDeviceToken(const user::UserManager& users, user::SessionId session, Response& answer);

}  // namespace korvan::web
