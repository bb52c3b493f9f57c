#pragma once

// Password hashes computed ahead of the work that asks for them: what a check
// or a change of a password will hash is named on the main loop, computed on a
// thread of its own, and the work then runs on the main loop as it always did,
// taking the hashes ready-made (PreparedPasswordHashes). The screen goes on
// drawing while the hash takes its large part of a second.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "korvan-logic/user/IUserManager.h"
#include "korvan-logic/user/PreparedPasswordHashes.h"

namespace korvan::user {

class UserManager;

// The hashes checking or setting password on the named local user's record
// asks for: in its own form and, when that is an older one, in the default
// form a rehash or a change writes with the same salt. Nothing for a user
// without a local record (a directory's or a token's user).
void PlanForUser(UserManager& users, const std::string& uniqueName, const std::string& password,
                 PreparedPasswordHashes& hashes);
// The hash setting password on the named user's record (or a new record)
// writes: the default form, with the record's salt where it keeps it.
void PlanForNewPassword(UserManager& users, const std::string& uniqueName, const std::string& password,
                        PreparedPasswordHashes& hashes);
void PlanForSessionUser(UserManager& users, SessionId session, const std::string& password,
                        PreparedPasswordHashes& hashes);

// Computes the hashes on a thread of its own, then runs then on the main loop
// (the default GLib context) with them in scope. When the requester has gone
// meanwhile, then is dropped: nobody waits for its outcome any more. Called on
// the main loop.
void AfterHashesOffLoop(std::shared_ptr<PreparedPasswordHashes> hashes, std::weak_ptr<void> requester,
                        std::function<void()> then);

// Runs then once the hashes checking password on the session's user are at
// hand: at once when there are none to make (no local record), otherwise on
// the main loop after AfterHashesOffLoop has made them.
void ForSessionUserOffLoop(UserManager& users, SessionId session, const std::string& password,
                           std::weak_ptr<void> requester, std::function<void()> then);

// Computations started by AfterHashesOffLoop whose step has not yet run on the
// main loop (or been dropped there).
std::size_t HashesUnderWay();

}  // namespace korvan::user
