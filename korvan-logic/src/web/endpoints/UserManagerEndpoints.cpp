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
#include "web/PeerThrottle.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/PasswordHashSupport.h"
#include "web/endpoints/ServiceEndpointSupport.h"
#include "web/endpoints/UserEndpointSupport.h"

namespace korvan::web {

namespace {

constexpr kesto::ErrorCode kNoPassword = user::UserManager::kNoPassword;
constexpr kesto::ErrorCode kInvalidSession = user::UserManager::kInvalidSession;
constexpr kesto::ErrorCode kWrongPassword = user::UserManager::kWrongPassword;
constexpr kesto::ErrorCode kUserNotFound = user::UserManager::kUserNotFound;
constexpr kesto::ErrorCode kInvalidUserData = static_cast<kesto::ErrorCode>(10521);
constexpr kesto::ErrorCode kTypeNotAllowed = static_cast<kesto::ErrorCode>(10696);
constexpr int kCategoryUser = 4;
constexpr int kCategoryTechnical = report::IAudittrailWriter::kCategoryTechnical;
constexpr const char* kPasswordLineSeparator = "\n";

// Who may change the site, its mode and read the mode.
const std::set<kesto::UserType> kSiteUsers = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
// Whom the user manager lets administer users: the user manager decides, the
// rows say so for the table sweep.
const std::set<kesto::UserType> kUserAdministrators = {kesto::UserType::kUserAdmin};

void Audit(core::AppComponents* components, int category, const std::string& message)
{
    if (const auto writer = components->GetAudittrailWriter()) {
        writer->Write(category, message);
    }
}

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

// One code stands for several refusals of a user's type; the route knows which
// it was and says so, the code's own text covers the rest.
OutgoingResponsePtr LocalUserRefusal(kesto::ErrorCode code, kesto::UserType type)
{
    if (code == kTypeNotAllowed && type == kesto::UserType::kServiceEngineer) {
        return Response::Text(400, "User of type service engineer cannot be in the local user list");
    }
    return CodeAnswer(400, code);
}

OutgoingResponsePtr TokenRefusal(kesto::ErrorCode code, kesto::UserType type)
{
    if (code == kTypeNotAllowed && type != kesto::UserType::kServiceEngineer) {
        return Response::Text(400, "Tokens can only be created for service engineers");
    }
    return CodeAnswer(400, code);
}

TokenData TokenAnswer(const std::vector<unsigned char>& image)
{
    TokenData data;
    data.binaryData = kesto::EncodeBase64(kesto::Binary(image.begin(), image.end()));
    return data;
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

std::map<std::string, std::string> PropertiesOf(const UserStateData& body)
{
    std::map<std::string, std::string> properties;
    if (body.properties) {
        for (const auto& [name, value] : *body.properties) {
            properties[name] = value;
        }
    }
    return properties;
}

std::string NameOrNotAvailable(const std::optional<std::string>& name)
{
    return name ? *name : std::string(gettext("N/A"));
}

// The user named by the rest of the path, percent-decoded.
std::string UserNameOfPath(const Request& request)
{
    return BaseApi::UrlDecode(request.tail.substr(0, request.tail.find('?')));
}

// The user name a request asks about ("" when none).
using NameOf = std::string (*)(const Request& request);

std::string NameOfUsername(const Request& request)
{
    const auto* body = request.BodyObject<UsernameData>();
    return body && body->username ? *body->username : std::string();
}

std::string NameOfUniqueUserName(const Request& request)
{
    const auto* body = request.BodyObject<UserStateData>();
    return body && body->uniqueUserName ? *body->uniqueUserName : std::string();
}

// A work that looks a name up in every user store: when only the directory
// can answer for the name, the server (which may take seconds) is asked off the
// main loop first, and the work then runs on the main loop with its answer,
// answering exactly as if it had asked itself.
Work AfterDirectoryLookUp(NameOf nameOf, Work work)
{
    return [nameOf, work](core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
        const auto users = components->GetUserManager();
        const std::string name = nameOf(request);
        auto access = users ? users->DirectoryAccessFor(name) : nullptr;
        if (!access) {
            return work(components, request);
        }
        auto copy = std::make_shared<const Request>(request);
        return Response::OffLoop([access = std::move(access), name, copy, work]() -> MainLoopStep {
            std::shared_ptr<user::IUser> found = access->GetUserWithUniqueName(name);
            return [name, found = std::move(found), copy, work](core::AppComponents* components) {
                OutgoingResponsePtr response;
                components->GetUserManager()->WithDirectoryAnswer(name, found,
                                                                  [&] { response = work(components, *copy); });
                return response;
            };
        });
    };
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

void PlanNewUser(core::AppComponents& components, const Request& request, user::PreparedPasswordHashes& hashes)
{
    const auto* body = request.BodyObject<UserStateData>();
    const auto users = components.GetUserManager();
    if (!body || !body->password || !body->uniqueUserName || !request.session.id || !users) {
        return;
    }
    // Only a logged-in administrator's request gets this far in the work.
    if (!users->IsLoggedIn(*request.session.id)) {
        return;
    }
    if (const auto password = PeekSessionSecret(*users, *request.session.id, *body->password)) {
        PlanForNewPassword(*users, *body->uniqueUserName, *password, hashes);
    }
}

void PlanModifiedUser(core::AppComponents& components, const Request& request, user::PreparedPasswordHashes& hashes)
{
    const auto* body = request.BodyObject<UserStateData>();
    const auto users = components.GetUserManager();
    if (!body || !body->password || body->password->empty() || !request.session.id || !users) {
        return;
    }
    // Only a logged-in administrator's request gets this far in the work.
    if (!users->IsLoggedIn(*request.session.id)) {
        return;
    }
    if (const auto password = PeekSessionSecret(*users, *request.session.id, *body->password)) {
        PlanForNewPassword(*users, UserNameOfPath(request), *password, hashes);
    }
}

// Opening a session needs no password and writes an audit row: one host may
// open ten at once, then one every six seconds. What wrong passwords cost is
// the user manager's (per name and per address).
constexpr std::size_t kSessionOpensAtOnce = 10;
constexpr std::chrono::seconds kSessionOpenEvery{6};

Work ThrottledOpen(std::shared_ptr<PeerThrottle> opens, Work work)
{
    return [opens = std::move(opens), work = std::move(work)](core::AppComponents* components,
                                                              const Request& request) -> OutgoingResponsePtr {
        if (!opens->Take(request.remoteAddress)) {
            LOG(WARNING) << "Refused to open a login session for " << request.remoteAddress << ": too many";
            return Response::Text(429, "Too many login sessions opened. Try again later");
        }
        return work(components, request);
    };
}

// A web login or password check that must still wait, answered so: 429 with
// Retry-After; nothing otherwise.
OutgoingResponsePtr WaitRefusal(const user::UserManager& users, user::SessionId session)
{
    const auto wait = users.GetWebLoginWait(session);
    if (wait <= kesto::Duration::zero()) {
        return nullptr;
    }
    auto answer = Response::Text(429, "Too many failed logins. Try again later");
    answer->headers.emplace_back(
        "Retry-After", std::to_string(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count())));
    return answer;
}

// The address a password comes from is the session's for what wrong ones
// cost; a login that must still wait is refused before the password is hashed.
Work ThrottledLogin(Work work)
{
    return [work = std::move(work)](core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
        const auto users = components->GetUserManager();
        if (users && request.session.id) {
            users->SetWebPeer(*request.session.id, request.remoteAddress);
            if (auto refusal = WaitRefusal(*users, *request.session.id)) {
                LOG(WARNING) << "Refused a login from " << request.remoteAddress << ": too many failed logins";
                return refusal;
            }
        }
        return work(components, request);
    };
}

// A row with its documented answers and its work; what only some rows have is
// set on the row returned.
Endpoint Row(Method method, std::string path, std::string name, Auth auth, std::string summary,
             std::vector<DocResponse> responses, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.auth = auth;
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

// Sessions and login

OutgoingResponsePtr IsInWarningState(core::AppComponents* components, const Request&)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    LockedState data;
    data.isLocked = components->GetAppController()->IsInDomainStartupWarnings();
    return JsonAnswer(data);
}

OutgoingResponsePtr CreateWebToken(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<UserStateData>();
    for (const auto& [member, present] :
         {std::pair{"password", body.password.has_value()}, {"uniqueUserName", body.uniqueUserName.has_value()},
          {"firstName", body.firstName.has_value()}, {"lastName", body.lastName.has_value()},
          {"type", body.type.has_value()}, {"allowedModels", body.allowedModels.has_value()}}) {
        if (!present) {
            return MissingMember(member);
        }
    }
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    const auto password = users->DecryptWithSessionKey(session, *body.password);
    if (!password) {
        return Response::Text(401, "ErrMsg:User does not exist");
    }
    const auto [code, token] = users->CreateNewToken(
        session, *body.uniqueUserName, *body.firstName, *body.lastName, static_cast<kesto::UserType>(*body.type),
        static_cast<AllowedModels>(*body.allowedModels), body.pinValidityMonths.value_or(6),
        body.trainingExpiration.value_or(0), *password);
    if (code != kesto::kNoError) {
        return TokenRefusal(code, static_cast<kesto::UserType>(*body.type));
    }
    const auto [imageCode, image] = users->GetTokenData(session, *body.uniqueUserName);
    if (imageCode != kesto::kNoError) {
        return CodeAnswer(400, imageCode);
    }
    return JsonAnswer(TokenAnswer(image));
}

OutgoingResponsePtr GetEnabledUserManagementOptions(core::AppComponents* components, const Request&)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto users = components->GetUserManager();
    EnabledUserManagementOptions data;
    data.allowServiceEngineerTokenCreation = false;
    if (users->IsServiceEngineerTokenCreationAllowed()) {
        // The instrument's own login decides, not a browser's session.
        const auto loginService = components->GetLoginService();
        const user::SessionId loggedIn = loginService ? loginService->GetSessionId() : 0;
        data.allowServiceEngineerTokenCreation =
            loggedIn != 0 && users->IsUserOfType(loggedIn, kesto::UserType::kUserAdmin);
    }
    return JsonAnswer(data);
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
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto& body = *request.BodyObject<PasswordData>();
    if (!body.password) {
        return MissingMember("password");
    }
    const user::SessionId session = *request.session.id;
    const auto secret = components->GetUserManager()->DecryptWithSessionKey(session, *body.password);
    if (!secret) {
        return CodeAnswer(400, kWrongPassword);
    }
    OutgoingResponsePtr refusal;
    if (ChangeOwnPassword(components, session, *secret, "Failed to change password", refusal) != kesto::kNoError) {
        return refusal;
    }
    if (auto loginRefusal = LogInAfterChange(components, session, *secret)) {
        return loginRefusal;
    }
    Audit(components, kCategoryUser, "User changed password");
    return Response::Text(200, "OK");
}

OutgoingResponsePtr UpdateTokenPassword(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto& body = *request.BodyObject<PasswordData>();
    if (!body.password) {
        return MissingMember("password");
    }
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    const auto secret = users->DecryptWithSessionKey(session, *body.password);
    if (!secret) {
        return CodeAnswer(400, kWrongPassword);
    }
    OutgoingResponsePtr refusal;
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
    return JsonAnswer(TokenAnswer(image));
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

OutgoingResponsePtr OpenLoginSessionWithToken(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    user::SessionId session = 0;
    const kesto::Binary image(request.body.begin(), request.body.end());
    const auto code = components->GetAppController()->OnWebOpenSession(&session, image);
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
    const auto code = components->GetAppController()->OnWebOpenSessionWithUsername(&session, *body.username);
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
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    const auto& body = *request.BodyObject<PasswordData>();
    if (!body.password) {
        return MissingMember("password");
    }
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    const auto password = users->DecryptWithSessionKey(session, *body.password);
    if (!password) {
        return CodeAnswer(400, kWrongPassword);
    }
    const auto code = components->GetAppController()->OnWebLogIn(session, *password);
    // Another request of the same name failed while this one's password was hashed.
    if (code == user::UserManager::kLoginNotAllowed) {
        if (auto refusal = WaitRefusal(*users, session)) {
            return refusal;
        }
    }
    if (code != kesto::kNoError) {
        return CodeAnswer(400, code);
    }
    return UserStateAnswer(*users, request.session);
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
    // Refused now, the logout is still carried out once the instrument can
    // take it: a browser that gave up asking must not keep the login forever.
    if (controller->IsBusy()) {
        if (users->IsLoggedIn(session)) {
            controller->LogOutWhenAllowed(session);
        }
        return Response::Text(429, "ErrMsg:Failed to log out. Instrument is busy");
    }
    if (users->IsLoggedIn(session)) {
        if (const auto code = controller->OnWebLogOut(session); code != kesto::kNoError) {
            if (code == core::AppState::kLogoutNotAllowed) {
                controller->LogOutWhenAllowed(session);
            }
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

// Users

OutgoingResponsePtr CreateLocalUser(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<UserStateData>();
    for (const auto& [member, present] :
         {std::pair{"uniqueUserName", body.uniqueUserName.has_value()}, {"firstName", body.firstName.has_value()},
          {"lastName", body.lastName.has_value()}, {"password", body.password.has_value()},
          {"type", body.type.has_value()}, {"userStatus", body.userStatus.has_value()},
          {"allowedModels", body.allowedModels.has_value()},
          {"pinValidityMonths", body.pinValidityMonths.has_value()}}) {
        if (!present) {
            return MissingMember(member);
        }
    }
    const auto properties = PropertiesOf(body);
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    const auto password = users->DecryptWithSessionKey(session, *body.password);
    if (!password) {
        return CodeAnswer(400, kInvalidUserData);
    }
    const auto code = users->AddNewUserToLocalUserList(
        session, *body.uniqueUserName, *body.firstName, *body.lastName, static_cast<kesto::UserType>(*body.type),
        static_cast<kesto::UserStatus>(*body.userStatus), *password,
        static_cast<AllowedModels>(*body.allowedModels), *body.pinValidityMonths, properties);
    if (code != kesto::kNoError) {
        return LocalUserRefusal(code, static_cast<kesto::UserType>(*body.type));
    }
    return Response::Text(200, "OK");
}

// Only a logged-in user administrator reads a user, and the answer never
// carries the password or anything derived from it.
OutgoingResponsePtr GetLocalUser(core::AppComponents* components, const Request& request)
{
    const auto user = components->GetUserManager()->GetUserWithUniqueName(*request.session.id,
                                                                          UserNameOfPath(request));
    if (!user) {
        return CodeAnswer(401, kUserNotFound);
    }
    UserStateData data;
    data.uniqueUserName = user->GetUniqueName();
    data.firstName = NameOrNotAvailable(user->GetFirstName());
    data.lastName = NameOrNotAvailable(user->GetLastName());
    data.type = static_cast<std::int32_t>(user->GetUserType());
    data.userStatus = static_cast<std::uint32_t>(user->GetUserStatus());
    data.password = "";
    data.allowedModels = static_cast<std::int32_t>(user->GetAllowedModels());
    data.pinValidityMonths = user->GetPasswordValidityMonths().value_or(0);
    data.properties = dto::PairList{};
    return JsonAnswer(data);
}

// A new password that cannot be opened refuses the whole change: the caller
// must not believe a password was set that was not.
OutgoingResponsePtr ModifyLocalUser(core::AppComponents* components, const Request& request)
{
    const auto name = UserNameOfPath(request);
    const auto& body = *request.BodyObject<UserStateData>();
    for (const auto& [member, present] :
         {std::pair{"firstName", body.firstName.has_value()}, {"lastName", body.lastName.has_value()},
          {"type", body.type.has_value()}, {"userStatus", body.userStatus.has_value()},
          {"allowedModels", body.allowedModels.has_value()},
          {"pinValidityMonths", body.pinValidityMonths.has_value()}}) {
        if (!present) {
            return MissingMember(member);
        }
    }
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    std::optional<std::string> newPassword;
    if (body.password && !body.password->empty()) {
        newPassword = users->DecryptWithSessionKey(session, *body.password);
        if (!newPassword) {
            return CodeAnswer(400, kInvalidUserData);
        }
    }
    const auto code = users->ModifyLocalUser(session, name, *body.firstName, *body.lastName,
                                             static_cast<kesto::UserType>(*body.type),
                                             static_cast<kesto::UserStatus>(*body.userStatus),
                                             static_cast<AllowedModels>(*body.allowedModels),
                                             *body.pinValidityMonths, PropertiesOf(body), newPassword);
    if (code != kesto::kNoError) {
        return LocalUserRefusal(code, static_cast<kesto::UserType>(*body.type));
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetAllLocalUsers(core::AppComponents* components, const Request& request)
{
    const auto [code, list] = components->GetUserManager()->GetAllUsersFromLocalList(*request.session.id);
    if (code != kesto::kNoError) {
        return CodeAnswer(401, code);
    }
    std::vector<UserStateData> answer;
    answer.reserve(list.size());
    for (const auto& user : list) {
        UserStateData data;
        data.uniqueUserName = user->GetUniqueName();
        data.firstName = NameOrNotAvailable(user->GetFirstName());
        data.lastName = NameOrNotAvailable(user->GetLastName());
        data.userStatus = static_cast<std::uint32_t>(user->GetUserStatus());
        answer.push_back(std::move(data));
    }
    return Response::Json(200, dto::ToJsonArray(answer));
}

// Site and mode

OutgoingResponsePtr GetUserManagementMode(core::AppComponents* components, const Request&)
{
    UserManagementStatus data;
    data.status = static_cast<std::int32_t>(components->GetUserManager()->GetUserManagementMode());
    return JsonAnswer(data);
}

OutgoingResponsePtr InitializeUserlessMode(core::AppComponents* components, const Request&)
{
    if (const auto settings = components->GetSettings()) {
        const auto repository = settings->GetSettingsRepository();
        repository->AcceptSettingsChange({}, "Changed to userless mode");
        repository->AcceptSecretSettingsChange({}, "Changed to userless mode");
    }
    components->GetUserManager()->InitializeUserlessMode();
    Audit(components, kCategoryTechnical, "Switched to userless mode");
    return Response::Text(200, "OK");
}

// The three first administrators' passwords arrive sealed for the session like
// every other secret, each with a nonce of its own.
OutgoingResponsePtr InitializeNewSite(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<SiteInitData>();
    const std::pair<const char*, const dto::Object<UserData>*> members[] = {
        {"systemAdministrator", &body.systemAdministrator},
        {"userAdministrator1", &body.userAdministrator1},
        {"userAdministrator2", &body.userAdministrator2}};
    for (const auto& [member, user] : members) {
        if (!*user) {
            return MissingMember(member);
        }
        for (const auto& [field, present] :
             {std::pair{"uniqueUserName", (*user)->uniqueUserName.has_value()},
              {"firstName", (*user)->firstName.has_value()}, {"lastName", (*user)->lastName.has_value()},
              {"password", (*user)->password.has_value()},
              {"pinValidityMonths", (*user)->pinValidityMonths.has_value()}}) {
            if (!present) {
                return MissingMember(std::string(member) + "." + field);
            }
        }
    }
    const auto users = components->GetUserManager();
    const user::SessionId session = *request.session.id;
    std::vector<user::SiteUserData> site;
    for (const auto& [member, user] : members) {
        user::SiteUserData data;
        data.uniqueName = *(*user)->uniqueUserName;
        data.firstName = *(*user)->firstName;
        data.lastName = *(*user)->lastName;
        data.type = user == &body.systemAdministrator ? kesto::UserType::kSysAdmin : kesto::UserType::kUserAdmin;
        data.passwordValidityMonths = *(*user)->pinValidityMonths;
        const auto password = users->DecryptWithSessionKey(session, *(*user)->password);
        if (!password) {
            return CodeAnswer(400, kInvalidUserData);
        }
        data.password = *password;
        site.push_back(std::move(data));
    }
    if (const auto code = users->InitializeNewSite(site); code != kesto::kNoError) {
        return CodeAnswer(400, code);
    }
    Audit(components, kCategoryTechnical, "New user group was set up");
    return Response::Text(200, "OK");
}

OutgoingResponsePtr JoinSiteWithLocalUserList(core::AppComponents* components, const Request& request)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    if (const auto controller = components->GetAppController(); controller && controller->IsBusy()) {
        return Response::Text(429, "ErrMsg:Failed to reset user management. Instrument is busy");
    }
    if (auto refusal = BaseApi::CheckDeviceAndUserType(kSiteUsers, components, request.session)) {
        return refusal;
    }
    const auto archiver = components->GetArchiver();
    const auto code = archiver ? archiver->JoinSiteWithLocalUserList(request.bodyFile)
                               : static_cast<kesto::ErrorCode>(-35565);
    if (code != kesto::kNoError) {
        return CodeAnswer(500, code);
    }
    Audit(components, kCategoryTechnical, "Joined existing user group");
    return Response::Text(200, "OK");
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

}  // namespace

// Routes of the sessions, login, users, tokens, site and mode, in their
// declared order.
EndpointList UserManagerEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    const auto opens = std::make_shared<PeerThrottle>(kSessionOpensAtOnce, kSessionOpenEvery);
    const auto text = [](std::initializer_list<int> statuses) { return TextAnswers(statuses); };
    const auto with = [](DocResponse first, std::vector<DocResponse> rest) {
        rest.insert(rest.begin(), std::move(first));
        return rest;
    };

    rows.push_back(Row(Method::kGet, "/api/user-manager/is-in-warning-state", "IsInWarningState", Auth::kOpen,
                       "Return true if the device is in the startup warning state.",
                       with({200, "application/json", "LockedState"}, text({503})), &IsInWarningState));

    auto webToken = Row(Method::kPost, "/api/user-manager/create-web-token", "CreateWebToken", Auth::kBearer,
                        "Create data for a new user token.",
                        with({200, "application/json", "TokenData"}, text({400, 401, 503})),
                        AfterDirectoryLookUp(&NameOfUniqueUserName, &CreateWebToken));
    webToken.body = JsonBody<UserStateData>("user_data");
    webToken.body.typeName = "UserData";  // documented so; every UserData member is a UserStateData member
    webToken.body.beforeAuth = true;
    webToken.userTypes = kUserAdministrators;
    rows.push_back(std::move(webToken));

    rows.push_back(Row(Method::kGet, "/api/user-manager/enabled-options", "GetEnabledUserManagementOptions",
                       Auth::kOpen, "Returns the enabled options for user management",
                       with({200, "application/json", "EnabledUserManagementOptions"}, text({503})),
                       &GetEnabledUserManagementOptions));

    auto localPassword =
        Row(Method::kPost, "/api/user-manager/update-local-password", "UpdateLocalPassword", Auth::kBearer,
            "Update password of local user.", text({200, 400, 401, 429, 503}),
            ThrottledLogin(AfterPasswordHashes(&PlanOwnPasswordChange, &UpdateLocalPassword)));
    localPassword.body = JsonBody<PasswordData>("password_data");
    localPassword.body.beforeAuth = true;
    rows.push_back(std::move(localPassword));

    auto tokenPassword = Row(Method::kPost, "/api/user-manager/update-token-password", "UpdateTokenPassword",
                             Auth::kBearer, "Update password of token and get the data to store it in a file.",
                             with({200, "application/json", "TokenData"}, text({400, 401, 429, 503})),
                             ThrottledLogin(&UpdateTokenPassword));
    tokenPassword.body = JsonBody<PasswordData>("password_data");
    tokenPassword.body.beforeAuth = true;
    rows.push_back(std::move(tokenPassword));

    rows.push_back(Row(Method::kGet, "/api/user-manager/login-ready-state", "GetLoginReadyState", Auth::kOpen,
                       "Check if the instrument currently allows a login",
                       with({200, "application/json", "LoginReadyStateData"}, text({503})), &GetLoginReadyState));

    rows.push_back(Row(Method::kGet, "/api/user-manager/logout-ready-state", "GetLogoutReadyState", Auth::kOpen,
                       "Check if the instrument currently allows a logout",
                       with({200, "application/json", "LogoutReadyStateData"}, text({503})), &GetLogoutReadyState));

    rows.push_back(Row(Method::kGet, "/api/user-manager/user-state", "GetUserState", Auth::kBearer,
                       "Get current state and properties of the user",
                       with({200, "application/json", "UserStateData"}, text({503})), &GetUserState));

    auto withToken = Row(Method::kPost, "/api/user-manager/open-login-session-with-token", "OpenLoginSessionWithToken",
                         Auth::kOpen, "Send token data in order to get a login session id.",
                         with({200, "application/json", "LoginSessionData"}, text({429, 503})),
                         ThrottledOpen(opens, &OpenLoginSessionWithToken));
    withToken.body = {"body", BodyKind::kText, "binary", 64 * 1024};
    withToken.doc.consumes = "application/octet-stream";
    withToken.handOff.loginStep = true;
    rows.push_back(std::move(withToken));

    auto withName =
        Row(Method::kPost, "/api/user-manager/open-login-session-with-username", "OpenLoginSessionWithUsername",
            Auth::kOpen, "Send uniquename in order to get a login session id.",
            with({200, "application/json", "LoginSessionData"}, text({429, 503})),
            ThrottledOpen(opens, AfterDirectoryLookUp(&NameOfUsername, &OpenLoginSessionWithUsername)));
    withName.body = JsonBody<UsernameData>("user");
    withName.handOff.loginStep = true;
    rows.push_back(std::move(withName));

    rows.push_back(Row(Method::kGet, "/api/user-manager/userless-session", "GetUserlessSession", Auth::kOpen,
                       "Get session id and public key of userless session",
                       with({200, "application/json", "LoginSessionData"}, text({400})), &GetUserlessSession));

    auto login = Row(Method::kPost, "/api/user-manager/login-with-password", "LoginWithPassword", Auth::kBearer,
                     "Send password for log in.",
                     with({200, "application/json", "UserStateData"}, text({400, 401, 429, 503})),
                     ThrottledLogin(AfterPasswordHashes(&PlanLogIn, &LoginWithPassword)));
    login.body = JsonBody<PasswordData>("password_data");
    login.handOff.loginStep = true;
    rows.push_back(std::move(login));

    rows.push_back(Row(Method::kPost, "/api/user-manager/logout-session", "LogoutSession", Auth::kBearer, "Log out.",
                       with({200, "application/json", "UserStateData"}, text({429, 500, 503})), &LogoutSession));

    auto nonce = Row(Method::kGet, "/api/user-manager/nonce", "GetNonce", Auth::kBearer, "Get nonce for encryption.",
                     with({200, "application/json", "Nonce"}, text({401})), &GetNonce);
    nonce.session = SessionRule::kAny;  // answers an unknown session itself
    nonce.handOff.loginStep = true;
    rows.push_back(std::move(nonce));

    auto create = Row(Method::kPost, "/api/user-manager/local-user", "CreateLocalUser", Auth::kBearer,
                      "Create Local User", text({200, 400, 401}),
                      AfterDirectoryLookUp(&NameOfUniqueUserName, AfterPasswordHashes(&PlanNewUser, &CreateLocalUser)));
    create.body = JsonBody<UserStateData>("user");
    create.userTypes = kUserAdministrators;
    rows.push_back(std::move(create));

    auto read = Row(Method::kGet, "/api/user-manager/local-user/*", "GetLocalUser", Auth::kBearer,
                    "Get local user with unique name", with({200, "application/json", "UserStateData"}, text({401})),
                    AfterDirectoryLookUp(&UserNameOfPath, &GetLocalUser));
    read.userTypes = kUserAdministrators;
    rows.push_back(std::move(read));

    auto modify = Row(Method::kPut, "/api/user-manager/local-user/*", "ModifyLocalUser", Auth::kBearer,
                      "Modify local user", text({200, 400, 401}),
                      AfterPasswordHashes(&PlanModifiedUser, &ModifyLocalUser));
    modify.body = JsonBody<UserStateData>("user_infos");
    modify.userTypes = kUserAdministrators;
    rows.push_back(std::move(modify));

    auto all = Row(Method::kGet, "/api/user-manager/all-local-users", "GetAllLocalUsers", Auth::kBearer,
                   "Get local user with unique name", with({200, "application/json", "UserStateData[]"}, text({401})),
                   &GetAllLocalUsers);
    all.userTypes = kUserAdministrators;
    rows.push_back(std::move(all));

    auto mode = Row(Method::kGet, "/api/user-manager/user-management-mode", "GetUserManagementMode", Auth::kBearer,
                    "Get user management mode", with({200, "application/json", "UserManagementStatus"}, text({401})),
                    &GetUserManagementMode);
    mode.check = Check::kDeviceAndUserType;
    mode.userTypes = kSiteUsers;
    rows.push_back(std::move(mode));

    auto toUserless =
        Row(Method::kPost, "/api/user-manager/initialize-userless-mode", "InitializeUserlessMode", Auth::kBearer,
            "Initialized the userless mode", text({200, 400, 401}), &InitializeUserlessMode);
    toUserless.check = Check::kDeviceAndUserType;
    toUserless.userTypes = kSiteUsers;
    rows.push_back(std::move(toUserless));

    auto newSite = Row(Method::kPost, "/api/user-manager/initialize-new-site", "InitializeNewSite", Auth::kBearer,
                       "Reset usermanagement and initialize new site", text({200, 400, 401}), &InitializeNewSite);
    newSite.body = JsonBody<SiteInitData>("user_data");
    newSite.check = Check::kDeviceAndUserType;
    newSite.userTypes = kSiteUsers;
    rows.push_back(std::move(newSite));

    // The device, busy and site checks run in the work, in this order.
    auto join = Row(Method::kPost, "/api/user-manager/join-site", "JoinSiteWithLocalUserList", Auth::kBearer,
                    "Join an existing site by uploading a local user list", text({200, 400, 429, 503}),
                    &JoinSiteWithLocalUserList);
    join.body = {"body", BodyKind::kUpload, "binary", 16 * 1024 * 1024};
    join.userTypes = kSiteUsers;
    join.doc.consumes = "application/zip";
    rows.push_back(std::move(join));

    rows.push_back(Row(Method::kGet, "/api/user-manager/device-login-state", "GetDeviceLoginState", Auth::kOpen,
                       "Get device login state", {{200, "application/json", "DeviceLoginState"}},
                       &GetDeviceLoginState));

    return rows;
}

}  // namespace korvan::web
