/*
 * Holds back password checks after too many failed logins and answers them with 429.
 * LimitedPasswordCheck wraps a route's work and refuses before it starts; CheckSessionPassword
 * looks again when the check itself is turned down. In both refusing helpers a null response means
 * that the request may go on.
 */
#include "web/endpoints/PasswordLimits.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"

namespace korvan::web {

OutgoingResponsePtr WaitRefusal(const user::UserManager& users, user::SessionId session)
{
    const auto wait = users.GetWebLoginWait(session);
    if (wait <= kesto::Duration::zero()) {
        return nullptr;
    }
    auto answer = Response::Text(429, "Too many failed logins. Try again later");
    // Rounded up so that a client does not come back early: 1.2 seconds left is sent as 2.
    answer->headers.emplace_back(
        "Retry-After", std::to_string(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count())));
    return answer;
}

OutgoingResponsePtr CheckSessionPassword(user::UserManager& users, user::SessionId session, const std::string& password,
                                         OutgoingResponsePtr wrong)
{
    const auto code = users.VerifyPassword(session, password);
    if (code == kesto::kNoError) {
        return nullptr;
    }
    // Another check of the same name failed while this one's password was hashed.
    if (code == user::UserManager::kLoginNotAllowed) {
        // The wait may have run out by now; the caller's own answer for a wrong password is then
        // used.
        if (auto refusal = WaitRefusal(users, session)) {
            return refusal;
        }
    }
    return wrong;
}

void LogRefusal(kesto::RefusalLog& refusals, const user::UserManager& users, const std::string& reason,
                const std::string& detail)
{
    // The log is given the user manager's monotonic time, converted to its own clock type.
    const kesto::RefusalLog::Clock::time_point now(
        std::chrono::duration_cast<kesto::RefusalLog::Clock::duration>(users.GetMonotonicNow()));
    if (const auto line = refusals.Note(reason, detail, now)) {
        LOG(WARNING) << *line;
    }
}

Work LimitedPasswordCheck(std::shared_ptr<kesto::RefusalLog> refusals, Work work, ChecksPassword checks)
{
    return [refusals = std::move(refusals), work = std::move(work), checks = std::move(checks)](
               core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
        const auto users = components->GetUserManager();
        // With no predicate set, every request that has a session is subject to the limit.
        if (users && request.session.id && (!checks || checks(request))) {
            // Recorded before the wait is asked for, because that call is given only the session.
            users->SetWebPeer(*request.session.id, request.remoteAddress, request.headers.Get("Cookie").value_or(""));
            if (auto refusal = WaitRefusal(*users, *request.session.id)) {
                LogRefusal(*refusals, *users, "Refused a password check: too many failed logins of the name",
                           request.path + " from " + request.remoteAddress);
                return refusal;
            }
        }
        return work(components, request);
    };
}

void GiveDeviceToken(const user::UserManager& users, user::SessionId session, Response& answer)
{
    // Without a cookie the answer stays as it is; otherwise the header is added beside those
    // already there.
    if (const auto cookie = users.IssueDeviceCookie(session)) {
        answer.headers.emplace_back("Set-Cookie", *cookie);
    }
}

}  // namespace korvan::web
