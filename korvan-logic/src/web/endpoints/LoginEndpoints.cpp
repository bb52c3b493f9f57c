#include <libintl.h>
#include <algorithm>
#include <chrono>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/HostShares.h"
#include "web/PeerThrottle.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/PasswordHashSupport.h"
#include "web/endpoints/PasswordLimits.h"
#include "web/endpoints/ServiceEndpointSupport.h"
#include "web/endpoints/UserEndpointSupport.h"

namespace korvan::web {

namespace {

constexpr kesto::ErrorCode kNoPassword = user::UserManager::kNoPassword;
constexpr kesto::ErrorCode kInvalidSession = user::UserManager::kInvalidSession;
constexpr kesto::ErrorCode kWrongPassword = user::UserManager::kWrongPassword;
constexpr int kCategoryUser = 4;
constexpr const char* kPasswordLineSeparator = "\n";

void AuditCode(core::AppComponents* components, kesto::ErrorCode code, const std::string& parameter)
{
    if (const auto writer = components->GetAudittrailWriter()) {
        writer->WriteCodeWithParameter(code, parameter);
    }
}

// The session answer carries the session's Bearer token, never its internal number.
OutgoingResponsePtr SessionAnswer(user::UserManager& users, user::SessionId session, bool passwordMissing)
{
    LoginSessionData data;
    data.loginSessionId = users.GetSessionToken(session).value_or("");
    const auto key = users.GetSessionPublicKey(session).value_or(kesto::Binary{0, 0});
    data.public_key = kesto::EncodeBase64(key);
    data.password_is_missing = passwordMissing;
    return JsonAnswer(data);
}

OutgoingResponsePtr UserStateAnswer(user::UserManager& users, const Session& session)
{
    UserStateData data;
    const user::SessionId id = session.id.value_or(0);
    data.userState = users.GetLoginState(id);
    data.type = static_cast<std::int32_t>(users.GetUserType(id).value_or(kesto::UserType::kUndefined));
    data.uniqueUserName = users.GetUniqueName(id).value_or("");
    const auto name = users.GetFullName(id);
    data.firstName = name ? name->first : "";
    data.lastName = name ? name->second : "";
    data.allowedModels = static_cast<std::int32_t>(users.GetAllowedModels(id).value_or(0));
    data.pinValidityMonths = users.GetPasswordValidityMonths(id).second.value_or(0);
    if (const auto [code, days] = users.GetTimeUntilPasswordExpiration(id); code == kesto::kNoError && days) {
        data.remainingDaysUntilPasswordExpiration = *days;
    }
    data.remainingLoginTries = users.GetRemainingLoginAttempts(id).value_or(0);
    data.failedLoginsForLock = users.GetFailedLoginAttempts(id).value_or(0);
    return JsonAnswer(data);
}

// The old and the new password of a change: split at the first line feed; a
// text without one is both.
std::pair<std::string, std::string> SplitPasswordChange(const std::string& secret)
{
    const auto separator = secret.find(kPasswordLineSeparator);
    if (separator == std::string::npos) {
        return {secret, secret};
    }
    return {secret.substr(0, separator), secret.substr(separator + 1)};
}

// The user name a request asks about ("" when none).
std::string NameOfUsername(const Request& request)
{
    const auto* body = request.BodyObject<UsernameData>();
    return body && body->username ? *body->username : std::string();
}

// The hashes of the password routes, named ahead (see PasswordHashSupport.h).
void PlanLogIn(core::AppComponents& components, const Request& request, user::PreparedPasswordHashes& hashes)
{
    const auto* body = request.BodyObject<PasswordData>();
    const auto users = components.GetUserManager();
    if (!body || !body->password || !request.session.id || !users) {
        return;
    }
    if (const auto password = PeekSessionSecret(*users, *request.session.id, *body->password)) {
        PlanForSessionUser(*users, *request.session.id, *password, hashes);
    }
}

// The current password is checked, the new one set, and an expired login then
// logs in with the new one.
void PlanOwnPasswordChange(core::AppComponents& components, const Request& request,
                           user::PreparedPasswordHashes& hashes)
{
    const auto* body = request.BodyObject<PasswordData>();
    const auto users = components.GetUserManager();
    if (!body || !body->password || !request.session.id || !users) {
        return;
    }
    const auto secret = PeekSessionSecret(*users, *request.session.id, *body->password);
    const auto name = users->GetUniqueName(*request.session.id);
    if (!secret || !name) {
        return;
    }
    const auto [current, next] = SplitPasswordChange(*secret);
    PlanForUser(*users, *name, current, hashes);
    PlanForNewPassword(*users, *name, next, hashes);
}

// Opening a session needs no password and writes an audit row: one host may
// open ten at once, then one every six seconds. What wrong passwords cost is
// the user manager's (per name, per device token and per address).
constexpr std::size_t kSessionOpensAtOnce = 10;
constexpr std::chrono::seconds kSessionOpenEvery{6};

constexpr const char* kTooManyOpens = "Too many login sessions opened. Try again later";
constexpr const char* kTooManyOpensLine = "Refused to open a login session: too many from one host";

// A host's next open is taken once its allowance has grown by one.
OutgoingResponsePtr TooManyOpens()
{
    auto answer = Response::Text(429, kTooManyOpens);
    answer->headers.emplace_back("Retry-After", std::to_string(kSessionOpenEvery.count()));
    return answer;
}

// A client over its allowance is answered on the network thread, before its
// call takes a place at the main loop; the work spends the allowance (and
// refuses the calls that passed here together when it ran out meanwhile).
std::function<OutgoingResponsePtr(const Request&)> OpenAllowance(std::shared_ptr<PeerThrottle> opens,
                                                                 std::shared_ptr<kesto::RefusalLog> refusals)
{
    return [opens = std::move(opens), refusals = std::move(refusals)](const Request& request) -> OutgoingResponsePtr {
        if (opens->Allows(request.remoteAddress)) {
            return nullptr;
        }
        if (const auto line = refusals->Note(kTooManyOpensLine, request.remoteAddress)) {
            LOG(WARNING) << *line;
        }
        return TooManyOpens();
    };
}

Work ThrottledOpen(std::shared_ptr<PeerThrottle> opens, std::shared_ptr<kesto::RefusalLog> refusals, Work work)
{
    return [opens = std::move(opens), refusals = std::move(refusals), work = std::move(work)](
               core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
        if (!opens->Take(request.remoteAddress)) {
            if (const auto users = components->GetUserManager()) {
                LogRefusal(*refusals, *users, kTooManyOpensLine, request.remoteAddress);
            }
            return TooManyOpens();
        }
        return work(components, request);
    };
}

// The password a body of the password routes sealed for the session; none,
// with the refusal to answer, when the instrument is off, the member is
// missing or the text was not sealed for the session.
std::optional<std::string> SealedPassword(core::AppComponents* components, const Request& request,
                                          OutgoingResponsePtr& refusal)
{
    if ((refusal = DeviceCheck(components))) {
        return std::nullopt;
    }
    const auto& body = *request.BodyObject<PasswordData>();
    if (!body.password) {
        refusal = MissingMember("password");
        return std::nullopt;
    }
    auto password = components->GetUserManager()->DecryptWithSessionKey(*request.session.id, *body.password);
    if (!password) {
        refusal = CodeAnswer(400, kWrongPassword);
    }
    return password;
}

// The own password change of a local or a token user; the current password is
// checked like a login, so asking for it allows no more guesses than a login.
kesto::ErrorCode ChangeOwnPassword(core::AppComponents* components, user::SessionId session,
                                   const std::string& secret, const char* changeFailedText, OutgoingResponsePtr& refusal)
{
    const auto users = components->GetUserManager();
    const auto [current, next] = SplitPasswordChange(secret);
    if (const auto code = users->VerifyPassword(session, current); code != kesto::kNoError) {
        // Another request of the same name failed while this one's password was hashed.
        refusal = code == user::UserManager::kLoginNotAllowed ? WaitRefusal(*users, session) : nullptr;
        if (!refusal) {
            refusal = CodeAnswer(400, code);
        }
        return code;
    }
    if (const auto code = users->ChangePassword(session, current, next); code != kesto::kNoError) {
        AuditCode(components, code, changeFailedText);
        refusal = CodeAnswer(400, code);
        return code;
    }
    return kesto::kNoError;
}

// After the change of an expired password the same session logs in with the new one.
OutgoingResponsePtr LogInAfterChange(core::AppComponents* components, user::SessionId session,
                                     const std::string& secret)
{
    if (components->GetUserManager()->IsLoggedIn(session)) {
        return nullptr;
    }
    const auto code = components->GetAppController()->OnWebLogIn(session, SplitPasswordChange(secret).second);
    if (code != kesto::kNoError) {
        AuditCode(components, code, "Failed to login user");
        return CodeAnswer(400, code);
    }
    return nullptr;
}

OutgoingResponsePtr UpdateLocalPassword(core::AppComponents* components, const Request& request)
{
    const user::SessionId session = *request.session.id;
    OutgoingResponsePtr refusal;
    const auto secret = SealedPassword(components, request, refusal);
    if (!secret) {
        return refusal;
    }
    if (ChangeOwnPassword(components, session, *secret, "Failed to change password", refusal) != kesto::kNoError) {
        return refusal;
    }
    if (auto loginRefusal = LogInAfterChange(components, session, *secret)) {
        return loginRefusal;
    }
    Audit(components, kCategoryUser, "User changed password");
    auto answer = Response::Text(200, "OK");
    GiveDeviceToken(*components->GetUserManager(), session, *answer);
    return answer;
}

OutgoingResponsePtr UpdateTokenPassword(core::AppComponents* components, const Request& request)
{
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    OutgoingResponsePtr refusal;
    const auto secret = SealedPassword(components, request, refusal);
    if (!secret) {
        return refusal;
    }
    if (ChangeOwnPassword(components, session, *secret, "Password change  failed", refusal) != kesto::kNoError) {
        return refusal;
    }
    const auto [code, image] = users->GetTokenData(session);
    if (code != kesto::kNoError) {
        return CodeAnswer(400, code);
    }
    if (auto loginRefusal = LogInAfterChange(components, session, *secret)) {
        return loginRefusal;
    }
    Audit(components, kCategoryUser, "Service engineer changed their password");
    auto answer = JsonAnswer(TokenAnswer(image));
    GiveDeviceToken(*users, session, *answer);
    return answer;
}

OutgoingResponsePtr GetLoginReadyState(core::AppComponents* components, const Request&)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    LoginReadyStateData data;
    data.loginReadyState = components->GetAppController()->GetLoginReadyState();
    return JsonAnswer(data);
}

OutgoingResponsePtr GetLogoutReadyState(core::AppComponents* components, const Request&)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    LogoutReadyStateData data;
    data.logoutReadyState = components->GetAppController()->GetLogoutReadyState();
    return JsonAnswer(data);
}

OutgoingResponsePtr GetUserState(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    return UserStateAnswer(*components->GetUserManager(), request.session);
}

// A session opened from the network counts for the opener's network where
// sessions without a login give way.
template <typename Open>
kesto::ErrorCode OpenedFrom(user::UserManager& users, const Request& request, Open open)
{
    struct Opening {
        user::UserManager& users;
        ~Opening() { users.SetOpeningNetwork({}); }
    } opening{users};
    users.SetOpeningNetwork(HostGroup(request.remoteAddress), request.remoteAddress);
    return open();
}

OutgoingResponsePtr OpenLoginSessionWithToken(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    user::SessionId session = 0;
    const kesto::Binary image(request.body.begin(), request.body.end());
    const auto code = OpenedFrom(*components->GetUserManager(), request, [&] {
        return components->GetAppController()->OnWebOpenSession(&session, image);
    });
    if (code != kesto::kNoError && code != kNoPassword) {
        return CodeAnswer(400, code);
    }
    return SessionAnswer(*components->GetUserManager(), session, code == kNoPassword);
}

OutgoingResponsePtr OpenLoginSessionWithUsername(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        LOG(DEBUG) << "Device is not powered";
        return refusal;
    }
    const auto& body = *request.BodyObject<UsernameData>();
    if (!body.username) {
        return MissingMember("username");
    }
    user::SessionId session = 0;
    const auto code = OpenedFrom(*components->GetUserManager(), request, [&] {
        return components->GetAppController()->OnWebOpenSessionWithUsername(&session, *body.username);
    });
    if (code != kesto::kNoError && code != kNoPassword) {
        LOG(DEBUG) << "Error: " << kesto::GetWebErrorMessage(code);
        return CodeAnswer(400, code);
    }
    return SessionAnswer(*components->GetUserManager(), session, code == kNoPassword);
}

OutgoingResponsePtr GetUserlessSession(core::AppComponents* components, const Request&)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto users = components->GetUserManager();
    if (!users->GetSessionPublicKey(user::UserlessSessionId)) {
        return CodeAnswer(400, kInvalidSession);
    }
    return SessionAnswer(*users, user::UserlessSessionId, false);
}

// Only a wrong password counts: a right one refused because the instrument is
// busy, or a password the client did not seal, guessed nothing.
OutgoingResponsePtr LoginWithPassword(core::AppComponents* components, const Request& request)
{
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    OutgoingResponsePtr refusal;
    const auto password = SealedPassword(components, request, refusal);
    if (!password) {
        return refusal;
    }
    const auto code = components->GetAppController()->OnWebLogIn(session, *password);
    // Another request of the same name failed while this one's password was hashed.
    if (code == user::UserManager::kLoginNotAllowed) {
        if (auto waiting = WaitRefusal(*users, session)) {
            return waiting;
        }
    }
    if (code != kesto::kNoError) {
        return CodeAnswer(400, code);
    }
    auto answer = UserStateAnswer(*users, request.session);
    GiveDeviceToken(*users, session, *answer);
    return answer;
}

// Ends the caller's own login only: a browser cannot log out whoever else is
// logged in at the instrument. The current state still decides whether a
// logout is possible now.
OutgoingResponsePtr LogoutSession(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto controller = components->GetAppController();
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    // A procedure someone else asked for (a run started anonymously) goes on
    // without this login: only the session ends, the procedure is not touched.
    if (session != user::UserlessSessionId && users->IsLoggedIn(session) && controller->IsProcedureOfAnother(session)) {
        if (const auto code = users->LogOut(session); code != kesto::kNoError) {
            return CodeAnswer(500, code);
        }
        return UserStateAnswer(*users, request.session);
    }
    // Refused while a procedure is under way, the logout is still carried
    // out once none is: a browser that gave up asking must not keep the
    // login forever.
    if (controller->IsProcedureUnderWay()) {
        if (users->IsLoggedIn(session)) {
            controller->LogOutWhenAllowed(session);
        }
        return Response::Text(429, "ErrMsg:Failed to log out. Instrument is busy");
    }
    if (users->IsLoggedIn(session)) {
        if (const auto code = controller->OnWebLogOut(session); code != kesto::kNoError) {
            return CodeAnswer(500, code);
        }
    }
    return UserStateAnswer(*users, request.session);
}

OutgoingResponsePtr GetNonce(core::AppComponents* components, const Request& request)
{
    const auto users = components->GetUserManager();
    const auto nonce = request.session.id ? users->GetNonce(*request.session.id) : std::nullopt;
    if (!nonce) {
        return CodeAnswer(401, kInvalidSession);
    }
    Nonce data;
    data.data = *nonce;
    return JsonAnswer(data);
}

}  // namespace

// Routes of the login: sessions opened by name, token or as the userless one,
// the nonce, the login and logout, the own password changes and the states
// a client asks before them; in their declared order.
EndpointList LoginEndpoints(const RouteContext& context)
{
    EndpointList rows;
    const auto& refusals = context.refusals;
    const auto opens = std::make_shared<PeerThrottle>(kSessionOpensAtOnce, kSessionOpenEvery);
    const auto text = [](std::initializer_list<int> statuses) { return TextAnswers(statuses); };
    const auto with = &AnswersWith;

    auto localPassword =
        UserRouteRow(Method::kPost, "/api/user-manager/update-local-password", "UpdateLocalPassword", Auth::kBearer,
                     "Update password of local user.", text({200, 400, 401, 429, 503}),
                     LimitedPasswordCheck(refusals, AfterPasswordHashes(&PlanOwnPasswordChange, &UpdateLocalPassword)));
    localPassword.body = JsonBody<PasswordData>("password_data");
    localPassword.body.beforeAuth = true;
    rows.push_back(std::move(localPassword));

    auto tokenPassword = UserRouteRow(Method::kPost, "/api/user-manager/update-token-password", "UpdateTokenPassword",
                                      Auth::kBearer, "Update password of token and get the data to store it in a file.",
                                      with({200, "application/json", "TokenData"}, text({400, 401, 429, 503})),
                                      LimitedPasswordCheck(refusals, &UpdateTokenPassword));
    tokenPassword.body = JsonBody<PasswordData>("password_data");
    tokenPassword.body.beforeAuth = true;
    rows.push_back(std::move(tokenPassword));

    rows.push_back(UserRouteRow(Method::kGet, "/api/user-manager/login-ready-state", "GetLoginReadyState", Auth::kOpen,
                                "Check if the instrument currently allows a login",
                                with({200, "application/json", "LoginReadyStateData"}, text({503})),
                                &GetLoginReadyState));

    rows.push_back(UserRouteRow(Method::kGet, "/api/user-manager/logout-ready-state", "GetLogoutReadyState",
                                Auth::kOpen, "Check if the instrument currently allows a logout",
                                with({200, "application/json", "LogoutReadyStateData"}, text({503})),
                                &GetLogoutReadyState));

    rows.push_back(UserRouteRow(Method::kGet, "/api/user-manager/user-state", "GetUserState", Auth::kBearer,
                                "Get current state and properties of the user",
                                with({200, "application/json", "UserStateData"}, text({503})), &GetUserState));

    auto withToken =
        UserRouteRow(Method::kPost, "/api/user-manager/open-login-session-with-token", "OpenLoginSessionWithToken",
                     Auth::kOpen, "Send token data in order to get a login session id.",
                     with({200, "application/json", "LoginSessionData"}, text({400, 429, 503})),
                     ThrottledOpen(opens, refusals, &OpenLoginSessionWithToken));
    withToken.body = {"body", BodyKind::kText, "binary", 64 * 1024};
    withToken.doc.consumes = "application/octet-stream";
    withToken.handOff.loginStep = true;
    withToken.handOff.admit = OpenAllowance(opens, refusals);
    rows.push_back(std::move(withToken));

    auto withName = UserRouteRow(
        Method::kPost, "/api/user-manager/open-login-session-with-username", "OpenLoginSessionWithUsername",
        Auth::kOpen, "Send uniquename in order to get a login session id.",
        with({200, "application/json", "LoginSessionData"}, text({400, 429, 503})),
        ThrottledOpen(opens, refusals, AfterDirectoryLookUp(&NameOfUsername, &OpenLoginSessionWithUsername)));
    withName.body = JsonBody<UsernameData>("user");
    withName.handOff.loginStep = true;
    withName.handOff.admit = OpenAllowance(opens, refusals);
    rows.push_back(std::move(withName));

    rows.push_back(UserRouteRow(Method::kGet, "/api/user-manager/userless-session", "GetUserlessSession", Auth::kOpen,
                                "Get session id and public key of userless session",
                                with({200, "application/json", "LoginSessionData"}, text({400})), &GetUserlessSession));

    auto login = UserRouteRow(Method::kPost, "/api/user-manager/login-with-password", "LoginWithPassword",
                              Auth::kBearer, "Send password for log in.",
                              with({200, "application/json", "UserStateData"}, text({400, 401, 429, 503})),
                              LimitedPasswordCheck(refusals, AfterPasswordHashes(&PlanLogIn, &LoginWithPassword)));
    login.body = JsonBody<PasswordData>("password_data");
    login.handOff.loginStep = true;
    rows.push_back(std::move(login));

    auto logout = UserRouteRow(Method::kPost, "/api/user-manager/logout-session", "LogoutSession", Auth::kBearer,
                               "Log out.", with({200, "application/json", "UserStateData"}, text({429, 500, 503})),
                               &LogoutSession);
    logout.handOff.neverRefused = true;
    rows.push_back(std::move(logout));

    auto nonce =
        UserRouteRow(Method::kGet, "/api/user-manager/nonce", "GetNonce", Auth::kBearer, "Get nonce for encryption.",
                     with({200, "application/json", "Nonce"}, text({401})), &GetNonce);
    nonce.session = SessionRule::kAny;  // answers an unknown session itself
    nonce.handOff.loginStep = true;
    rows.push_back(std::move(nonce));

    return rows;
}

}  // namespace korvan::web
