/*
 * Moves costly password hashing off the main loop for routes that check or set a password. The
 * plan runs first on the loop and names the hashes, they are computed off it, and the route's work
 * then runs back on the loop with the results at hand. The other functions help plans to read a
 * sealed password.
 */
#include "web/endpoints/PasswordHashSupport.h"

#include <memory>
#include <utility>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/user/LoginSession.h"

namespace korvan::web {

Work AfterPasswordHashes(PasswordHashPlan plan, Work work)
{
    return [plan = std::move(plan), work = std::move(work)](core::AppComponents* components,
                                                           const Request& request) -> OutgoingResponsePtr {
        // Shared, because both later steps use it after this call has returned.
        auto hashes = std::make_shared<user::PreparedPasswordHashes>();
        plan(*components, request, *hashes);
        if (hashes->Empty()) {
            return work(components, request);
        }
        // The later steps outlive this call, so they hold a copy of the request.
        auto copy = std::make_shared<const Request>(request);
        return Response::OffLoop([hashes, copy, work]() -> MainLoopStep {
            hashes->Compute();
            return [hashes, copy, work](core::AppComponents* loopComponents) {
                // Has to live until the work returns, since the work finds the prepared hashes
                // through it.
                const user::PreparedPasswordHashes::Scope scope(*hashes);
                return work(loopComponents, *copy);
            };
        });
    };
}

std::optional<std::string> PeekSessionSecret(user::UserManager& users, user::SessionId session,
                                             const std::string& sealed)
{
    const auto found = users.GetLoginSession(session);
    return found ? found->Peek(sealed) : std::nullopt;
}

void PlanSealedSessionPassword(core::AppComponents& components, const Request& request,
                               const std::optional<std::string>& sealed, user::PreparedPasswordHashes& hashes)
{
    const auto users = components.GetUserManager();
    // Planning nothing is no refusal: the work still runs and gives its own answer.
    if (!sealed || !request.session.id || !users) {
        return;
    }
    if (const auto password = PeekSessionSecret(*users, *request.session.id, *sealed)) {
        PlanForSessionUser(*users, *request.session.id, *password, hashes);
    }
}

}  // namespace korvan::web
