#include <memory>
#include <string>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"

namespace korvan::web {

namespace {

constexpr kesto::ErrorCode kNoPassword = user::UserManager::kNoPassword;
constexpr kesto::ErrorCode kInvalidSession = user::UserManager::kInvalidSession;
constexpr kesto::ErrorCode kWrongPassword = user::UserManager::kWrongPassword;

// A JSON body read into T on the network thread; unreadable: 500 with the reader's text.
template <class T>
std::shared_ptr<const void> ReadJson(const std::string& text)
{
    auto object = std::make_shared<T>();
    const auto result = dto::ReadBody(text, *object);
    if (result.outcome == dto::ReadOutcome::Unreadable) {
        throw HttpError(500, result.error);
    }
    if (result.outcome == dto::ReadOutcome::Null) {
        return nullptr;
    }
    return object;
}

template <class T>
OutgoingResponsePtr JsonAnswer(const T& object)
{
    return Response::Json(200, dto::ToJson(object));
}

OutgoingResponsePtr CodeAnswer(int status, kesto::ErrorCode code)
{
    return Response::Text(status, kesto::GetWebErrorMessage(code));
}

OutgoingResponsePtr DeviceCheck(core::AppComponents* components)
{
    return BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get());
}

// A body member the work needs: missing is the caller's fault, never a crash.
OutgoingResponsePtr MissingMember(const char* name)
{
    return Response::Text(400, std::string("ErrMsg:Missing member '") + name + "'");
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

Endpoint Row(Method method, std::string path, std::string name, Auth auth, std::string summary)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.auth = auth;
    row.doc.summary = std::move(summary);
    row.doc.tags = {"UserManager"};
    return row;
}

OutgoingResponsePtr OpenLoginSessionWithUsername(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        LOG(DEBUG) << "Device is not powered";
        return refusal;
    }
    const auto* body = request.BodyObject<UsernameData>();
    if (!body->username) {
        return MissingMember("username");
    }
    const auto controller = components->GetAppController();
    const auto users = components->GetUserManager();
    user::SessionId session = 0;
    const auto code = controller->OnWebOpenSessionWithUsername(&session, *body->username);
    if (code != kesto::kNoError && code != kNoPassword) {
        LOG(DEBUG) << "Error: " << kesto::GetWebErrorMessage(code);
        return CodeAnswer(400, code);
    }
    return SessionAnswer(*users, session, code == kNoPassword);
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

OutgoingResponsePtr LoginWithPassword(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto* body = request.BodyObject<PasswordData>();
    if (!body->password) {
        return MissingMember("password");
    }
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    const auto password = users->DecryptWithSessionKey(session, *body->password);
    if (!password) {
        return CodeAnswer(400, kWrongPassword);
    }
    const auto code = components->GetAppController()->OnWebLogIn(session, *password);
    if (code != kesto::kNoError) {
        return CodeAnswer(400, code);
    }
    return UserStateAnswer(*users, request.session);
}

// Ends the caller's own login only: a browser cannot log out whoever else is
// logged in at the instrument.
OutgoingResponsePtr LogoutSession(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto controller = components->GetAppController();
    if (controller->IsBusy()) {
        return Response::Text(429, "ErrMsg:Failed to log out. Instrument is busy");
    }
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    if (users->IsLoggedIn(session)) {
        if (const auto code = controller->OnWebLogOut(session); code != kesto::kNoError) {
            return CodeAnswer(500, code);
        }
    }
    return UserStateAnswer(*users, request.session);
}

OutgoingResponsePtr GetUserState(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    return UserStateAnswer(*components->GetUserManager(), request.session);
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

OutgoingResponsePtr GetDeviceLoginState(core::AppComponents* components, const Request&)
{
    DeviceLoginState data;
    if (DeviceCheck(components)) {
        data.status = 0;
    } else {
        data.status = components->GetUserManager()->IsAnyUserLoggedIn() ? 2 : 1;
    }
    return JsonAnswer(data);
}

OutgoingResponsePtr IsInWarningState(core::AppComponents* components, const Request&)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    LockedState data;
    data.isLocked = components->GetAppController()->IsInDomainStartupWarnings();
    return JsonAnswer(data);
}

}  // namespace

// Routes of the sessions, login, users, tokens, site and mode.
EndpointList UserManagerEndpoints(const RouteContext& context)
{
    (void)context;
    EndpointList rows;
    const std::vector<DocResponse> stateAnswers = {
        {200, "application/json", "UserStateData"}, {400, "text/plain", "String"}, {503, "text/plain", "String"}};

    auto open = Row(Method::kPost, "/api/user-manager/open-login-session-with-username",
                    "OpenLoginSessionWithUsername", Auth::kOpen, "Open a login session for a user name");
    open.body = {"user", BodyKind::kJson, "UsernameData"};
    open.body.reader = &ReadJson<UsernameData>;
    open.doc.responses = {{200, "application/json", "LoginSessionData"}, {400, "text/plain", "String"}};
    open.work = &OpenLoginSessionWithUsername;
    rows.push_back(std::move(open));

    auto userless = Row(Method::kGet, "/api/user-manager/userless-session", "GetUserlessSession", Auth::kOpen,
                        "Get the session of the userless mode");
    userless.doc.responses = {{200, "application/json", "LoginSessionData"}, {400, "text/plain", "String"}};
    userless.work = &GetUserlessSession;
    rows.push_back(std::move(userless));

    auto nonce = Row(Method::kGet, "/api/user-manager/nonce", "GetNonce", Auth::kBearer, "Get a nonce");
    nonce.session = SessionRule::kAny;  // answers an unknown session itself
    nonce.doc.responses = {{200, "application/json", "Nonce"}, {401, "text/plain", "String"}};
    nonce.work = &GetNonce;
    rows.push_back(std::move(nonce));

    auto login = Row(Method::kPost, "/api/user-manager/login-with-password", "LoginWithPassword", Auth::kBearer,
                     "Log in with the sealed password");
    login.body = {"password_data", BodyKind::kJson, "PasswordData"};
    login.body.reader = &ReadJson<PasswordData>;
    login.doc.responses = stateAnswers;
    login.work = &LoginWithPassword;
    rows.push_back(std::move(login));

    auto logout = Row(Method::kPost, "/api/user-manager/logout-session", "LogoutSession", Auth::kBearer,
                      "Log the session out");
    logout.doc.responses = stateAnswers;
    logout.work = &LogoutSession;
    rows.push_back(std::move(logout));

    auto state = Row(Method::kGet, "/api/user-manager/user-state", "GetUserState", Auth::kBearer,
                     "Get the state of the session's user");
    state.doc.responses = stateAnswers;
    state.work = &GetUserState;
    rows.push_back(std::move(state));

    auto loginReady = Row(Method::kGet, "/api/user-manager/login-ready-state", "GetLoginReadyState", Auth::kOpen,
                          "Whether a web login is possible");
    loginReady.doc.responses = {{200, "application/json", "LoginReadyStateData"}, {503, "text/plain", "String"}};
    loginReady.work = &GetLoginReadyState;
    rows.push_back(std::move(loginReady));

    auto logoutReady = Row(Method::kGet, "/api/user-manager/logout-ready-state", "GetLogoutReadyState", Auth::kOpen,
                           "Whether a web logout is possible");
    logoutReady.doc.responses = {{200, "application/json", "LogoutReadyStateData"}, {503, "text/plain", "String"}};
    logoutReady.work = &GetLogoutReadyState;
    rows.push_back(std::move(logoutReady));

    auto device = Row(Method::kGet, "/api/user-manager/device-login-state", "GetDeviceLoginState", Auth::kOpen,
                      "Whether the device is on and somebody is logged in");
    device.doc.responses = {{200, "application/json", "DeviceLoginState"}};
    device.work = &GetDeviceLoginState;
    rows.push_back(std::move(device));

    auto warning = Row(Method::kGet, "/api/user-manager/is-in-warning-state", "IsInWarningState", Auth::kOpen,
                       "Whether the instrument shows its start-up warnings");
    warning.doc.responses = {{200, "application/json", "LockedState"}, {503, "text/plain", "String"}};
    warning.work = &IsInWarningState;
    rows.push_back(std::move(warning));

    return rows;
}

}  // namespace korvan::web
