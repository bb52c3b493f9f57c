#pragma once

// Routes whose work checks or sets a password: the hashes the work will ask
// for are computed on a thread of their own first, and the work then runs on
// the main loop as it always did, taking them ready-made. The screen goes on
// drawing meanwhile; the answer, the audit rows and their order stay those of
// the work.

#include <functional>
#include <optional>
#include <string>

#include "korvan-logic/user/PasswordHashAhead.h"
#include "korvan-logic/user/PreparedPasswordHashes.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// Names, on the main loop and without changing anything, the hashes a
// request's work will compute.
using PasswordHashPlan =
    std::function<void(core::AppComponents& components, const Request& request, user::PreparedPasswordHashes& hashes)>;

// The work with its hashes computed ahead (at once when the plan names none).
Work AfterPasswordHashes(PasswordHashPlan plan, Work work);

// A password sealed for the session, as the work's Decrypt will open it; the
// nonce stays for the work.
std::optional<std::string> PeekSessionSecret(user::UserManager& users, user::SessionId session,
                                             const std::string& sealed);

// What a password check or change will hash: shared with the screens' checks.
using user::PlanForNewPassword;
using user::PlanForSessionUser;
using user::PlanForUser;

// The request session's own password, sealed for the session: its check.
void PlanSealedSessionPassword(core::AppComponents& components, const Request& request,
                               const std::optional<std::string>& sealed, user::PreparedPasswordHashes& hashes);

}  // namespace korvan::web
