/*
 * Answers the routes for users, tokens, site and user management mode, and builds their table,
 * into which the login routes are merged. The changing works follow one path: check that the
 * body's members are there, open the sealed password with the session key, let the user manager
 * decide, and turn its error code into a web answer. Ahead of creating or modifying a user, a Plan
 * function peeks at the password so that its hash can be computed beforehand. The works keep no
 * state of their own; they use body and session unchecked and so rely on what their rows declare.
 */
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
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/PasswordHashSupport.h"
#include "web/endpoints/ServiceEndpointSupport.h"
#include "web/endpoints/UserEndpointSupport.h"
#include "user/LoginStanding.h"

namespace korvan::web {

namespace {

constexpr kesto::ErrorCode kUserNotFound = user::UserManager::kUserNotFound;
// Answered by the works themselves when a sealed password cannot be opened.
constexpr kesto::ErrorCode kInvalidUserData = static_cast<kesto::ErrorCode>(10521);
constexpr kesto::ErrorCode kTypeNotAllowed = static_cast<kesto::ErrorCode>(10696);
constexpr int kCategoryTechnical = report::IAudittrailWriter::kCategoryTechnical;

// Who may change the site, its mode and read the mode.
const std::set<kesto::UserType> kSiteUsers = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
// Whom the user manager lets administer users: the user manager decides, the
// rows say so for the table sweep.
const std::set<kesto::UserType> kUserAdministrators = {kesto::UserType::kUserAdmin};

// One code stands for several refusals of a user's type; the route knows which
// it was and says so, the code's own text covers the rest.
OutgoingResponsePtr LocalUserRefusal(core::AppComponents* components, kesto::ErrorCode code, kesto::UserType type)
{
    if (code == kTypeNotAllowed && type == kesto::UserType::kServiceEngineer) {
        return Response::Text(400, "User of type service engineer cannot be in the local user list");
    }
    // A record too large says how many of its characters fit: the bytes a
    // character takes depend on its script.
    if (code == user::LocalUserStore::kRecordTooLarge) {
        // The store reports its latest refusal, so it must be asked right after the failed call
        // and before another record is written.
        const auto store = components->GetUserManager()->GetLocalUserStore();
        return Response::Text(400, user::LocalUserStore::RecordTooLargeText(store->LastRecordRefusal()));
    }
    return CodeAnswer(400, code);
}

// The counterpart of LocalUserRefusal: here it is any type but the service engineer that is
// refused for its type. For a service engineer the same code has another cause, so the code's own
// text is sent.
OutgoingResponsePtr TokenRefusal(kesto::ErrorCode code, kesto::UserType type)
{
    if (code == kTypeNotAllowed && type != kesto::UserType::kServiceEngineer) {
        return Response::Text(400, "Tokens can only be created for service engineers");
    }
    return CodeAnswer(400, code);
}

// A missing properties member gives an empty map. Should a name come twice, the later value wins:
// a=1 followed by a=2 gives a=2.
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

// The placeholder goes through gettext, so clients must not compare it with a fixed text.
std::string NameOrNotAvailable(const std::optional<std::string>& name)
{
    return name ? *name : std::string(gettext("N/A"));
}

// The user named by the rest of the path, percent-decoded.
std::string UserNameOfPath(const Request& request)
{
    // The query is cut off before decoding, so an encoded question mark stays part of the name:
    // "a%3Fb?x=1" gives "a?b". Without a question mark find returns npos and the whole tail is
    // taken.
    return BaseApi::UrlDecode(request.tail.substr(0, request.tail.find('?')));
}

std::string NameOfUniqueUserName(const Request& request)
{
    // Called by AfterDirectoryLookUp before the work has checked the body, so a missing body or
    // member must give "" and not fail.
    const auto* body = request.BodyObject<UserStateData>();
    return body && body->uniqueUserName ? *body->uniqueUserName : std::string();
}

// Runs ahead of CreateLocalUser and refuses nothing. Whatever is missing leaves the plan empty,
// and the work then gives the proper answer itself.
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
    // Only a peek: opening the secret for good would use up its nonce, and CreateLocalUser still
    // has to open the same secret.
    if (const auto password = PeekSessionSecret(*users, *request.session.id, *body->password)) {
        PlanForNewPassword(*users, *body->uniqueUserName, *password, hashes);
    }
}

// Differs from PlanNewUser in two points: the user is named by the path, and an empty password
// plans nothing because ModifyLocalUser takes it as no new password.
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

// Sessions and login

OutgoingResponsePtr IsInWarningState(core::AppComponents* components, const Request&)
{
    if (auto refusal = DeviceCheck(components)) {
        return refusal;
    }
    LockedState data;
    // The member is called isLocked, but what it carries is whether the controller is in its
    // startup warnings.
    data.isLocked = components->GetAppController()->IsInDomainStartupWarnings();
    return JsonAnswer(data);
}

// Works in two steps: the token is created, then its image is fetched under the same unique name.
// A failure of the second step answers 400 although the first one has succeeded.
OutgoingResponsePtr CreateWebToken(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<UserStateData>();
    // The first missing member in this order is the one named in the answer. The check is also
    // what allows the plain dereferences below. pinValidityMonths and trainingExpiration are not
    // listed because they have defaults, 6 and 0.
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
    // Opened only after the member check, so an incomplete body does not use up the nonce.
    const auto password = users->DecryptWithSessionKey(session, *body.password);
    if (!password) {
        return Response::Text(401, "ErrMsg:User does not exist");
    }
    const auto [code, token] = users->CreateNewToken(
        session, *body.uniqueUserName, *body.firstName, *body.lastName, static_cast<kesto::UserType>(*body.type),
        static_cast<AllowedModels>(*body.allowedModels), body.pinValidityMonths.value_or(6),
        body.trainingExpiration.value_or(0), *password);
    if (code != kesto::kNoError) {
        // The requested type is passed along because the code alone does not tell which rule
        // refused it.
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
    // Stays false unless three things hold: the user manager allows such tokens, somebody is
    // logged in at the instrument, and that user is a user administrator.
    data.allowServiceEngineerTokenCreation = false;
    if (users->IsServiceEngineerTokenCreationAllowed()) {
        // The instrument's own login decides, not a browser's session.
        const auto loginService = components->GetLoginService();
        // 0 stands for nobody logged in and also covers a missing login service. It is tested
        // first below, so the user manager is not asked about a session that does not exist.
        const user::SessionId loggedIn = loginService ? loginService->GetSessionId() : 0;
        data.allowServiceEngineerTokenCreation =
            loggedIn != 0 && users->IsUserOfType(loggedIn, kesto::UserType::kUserAdmin);
    }
    return JsonAnswer(data);
}

// Users

OutgoingResponsePtr CreateLocalUser(core::AppComponents* components, const Request& request)
{
    const auto& body = *request.BodyObject<UserStateData>();
    // These eight members are required, pinValidityMonths among them, which has a default in
    // CreateWebToken. Only properties may be left out.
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
    // The password is opened here even when PlanNewUser has peeked at it before; the plan only
    // spares the computing of the hash.
    const auto password = users->DecryptWithSessionKey(session, *body.password);
    if (!password) {
        return CodeAnswer(400, kInvalidUserData);
    }
    const auto code = users->AddNewUserToLocalUserList(
        session, *body.uniqueUserName, *body.firstName, *body.lastName, static_cast<kesto::UserType>(*body.type),
        static_cast<kesto::UserStatus>(*body.userStatus), *password,
        static_cast<AllowedModels>(*body.allowedModels), *body.pinValidityMonths, properties);
    // The type goes along so that LocalUserRefusal can tell a refused service engineer from the
    // other causes of the same code.
    if (code != kesto::kNoError) {
        return LocalUserRefusal(components, code, static_cast<kesto::UserType>(*body.type));
    }
    return Response::Text(200, "OK");
}

// Only a logged-in user administrator reads a user, and the answer never
// carries the password or anything derived from it.
OutgoingResponsePtr GetLocalUser(core::AppComponents* components, const Request& request)
{
    // The session is handed over with the name, so the user manager can judge who is asking as
    // well as who is asked about.
    const auto user = components->GetUserManager()->GetUserWithUniqueName(*request.session.id,
                                                                          UserNameOfPath(request));
    // Whatever the reason for getting no user, the answer is the same 401 with the text for a user
    // not found.
    if (!user) {
        return CodeAnswer(401, kUserNotFound);
    }
    UserStateData data;
    data.uniqueUserName = user->GetUniqueName();
    data.firstName = NameOrNotAvailable(user->GetFirstName());
    data.lastName = NameOrNotAvailable(user->GetLastName());
    data.type = static_cast<std::int32_t>(user->GetUserType());
    data.userStatus = static_cast<std::uint32_t>(user->GetUserStatus());
    // Sent as an empty text. ModifyLocalUser likewise reads an empty password as no new password.
    data.password = "";
    data.allowedModels = static_cast<std::int32_t>(user->GetAllowedModels());
    // 0 stands for a user without a stored validity period.
    data.pinValidityMonths = user->GetPasswordValidityMonths().value_or(0);
    data.properties = dto::PairList{};
    return JsonAnswer(data);
}

// A new password that cannot be opened refuses the whole change: the caller
// must not believe a password was set that was not.
OutgoingResponsePtr ModifyLocalUser(core::AppComponents* components, const Request& request)
{
    // The path alone names the user; a uniqueUserName in the body is not looked at.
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
    // A missing and an empty password both leave newPassword unset, and the user manager then gets
    // no password to set. Only a password that was sent and cannot be opened is refused.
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
        return LocalUserRefusal(components, code, static_cast<kesto::UserType>(*body.type));
    }
    return Response::Text(200, "OK");
}

OutgoingResponsePtr GetAllLocalUsers(core::AppComponents* components, const Request& request)
{
    // Any failure answers 401 with the code's text, whatever the code is.
    const auto [code, list] = components->GetUserManager()->GetAllUsersFromLocalList(*request.session.id);
    if (code != kesto::kNoError) {
        return CodeAnswer(401, code);
    }
    std::vector<UserStateData> answer;
    answer.reserve(list.size());
    // An entry carries the names and the status only; type, models and validity are read one user
    // at a time through GetLocalUser.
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
    // The mode travels as the number of its enum value, so renumbering the enum would change what
    // clients see.
    data.status = static_cast<std::int32_t>(components->GetUserManager()->GetUserManagementMode());
    return JsonAnswer(data);
}

// The order is the point: waiting changes are rejected, then the mode is switched, then the switch
// is audited. Stopping at the first step leaves the mode as it was.
OutgoingResponsePtr InitializeUserlessMode(core::AppComponents* components, const Request&)
{
    // Without settings nothing can be waiting, and the switch goes ahead.
    if (const auto settings = components->GetSettings()) {
        // The two rejections are joined by a short-circuit: when the first one fails, the second
        // is not tried and the work ends with SettingsNotSaved.
        const auto repository = settings->GetSettingsRepository();
        // Nobody approves in userless mode, and the switch approves nothing:
        // what waited is rejected, the approved values stay. A rejection that
        // could not be saved stops the switch: what still waited would wait
        // where nobody can decide it.
        if (!repository->RejectSettingsChange({}, "Changed to userless mode", SettingsRepository::Grant::None()) ||
            !repository->RejectSecretSettingsChange({}, "Changed to userless mode",
                                                    SettingsRepository::Grant::None())) {
            return SettingsNotSaved();
        }
    }
    components->GetUserManager()->InitializeUserlessMode();
    // Written after the switch, so an attempt stopped above leaves no entry that claims it.
    Audit(components, kCategoryTechnical, "Switched to userless mode");
    return Response::Text(200, "OK");
}

// The three first administrators' passwords arrive sealed for the session like
// every other secret, each with a nonce of its own.
OutgoingResponsePtr InitializeNewSite(core::AppComponents* components, const Request& request)
{
    // Runs in two passes. The first one checks all members of all three users, so an incomplete
    // body opens no password; the second one builds the list, which goes to the user manager in a
    // single call.
    const auto& body = *request.BodyObject<SiteInitData>();
    // Pairs the member names with their objects so that both passes treat the three users alike.
    // The names also build the refusals, such as "ErrMsg:Missing member
    // 'userAdministrator1.password'".
    const std::pair<const char*, const dto::Object<UserData>*> members[] = {
        {"systemAdministrator", &body.systemAdministrator},
        {"userAdministrator1", &body.userAdministrator1},
        {"userAdministrator2", &body.userAdministrator2}};
    for (const auto& [member, user] : members) {
        // There are two levels here: user points at the body's member, and *user tells whether the
        // client sent it.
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
        // The type follows from which member the entry is, found by comparing addresses, and not
        // from anything the client sent. The result is one system administrator and two user
        // administrators.
        data.type = user == &body.systemAdministrator ? kesto::UserType::kSysAdmin : kesto::UserType::kUserAdmin;
        data.passwordValidityMonths = *(*user)->pinValidityMonths;
        const auto password = users->DecryptWithSessionKey(session, *(*user)->password);
        // The list is still local, so leaving here changes no user. The nonces of the passwords
        // opened so far are used up all the same, and a new attempt needs newly sealed ones.
        if (!password) {
            return CodeAnswer(400, kInvalidUserData);
        }
        data.password = *password;
        site.push_back(std::move(data));
    }
    // The whole site is handed over at once, and the audit entry below is reached only when the
    // user manager reports no error.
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
    // A missing controller counts as not busy.
    if (const auto controller = components->GetAppController(); controller && controller->IsBusy()) {
        return Response::Text(429, "ErrMsg:Failed to reset user management. Instrument is busy");
    }
    // Coming after the busy check, this lets a busy instrument answer 429 even to a user who would
    // be refused here.
    if (auto refusal = BaseApi::CheckDeviceAndUserType(kSiteUsers, components, request.session)) {
        return refusal;
    }
    const auto archiver = components->GetArchiver();
    // The upload is passed on as the file the request names. Without an archiver a fixed code
    // takes the place of its result, so this case ends in the same 500 as a failed join.
    const auto code = archiver ? archiver->JoinSiteWithLocalUserList(request.bodyFile)
                               : static_cast<kesto::ErrorCode>(-35565);
    if (code != kesto::kNoError) {
        return CodeAnswer(500, code);
    }
    Audit(components, kCategoryTechnical, "Joined existing user group");
    return Response::Text(200, "OK");
}

// Status 0 means the device check refused, 1 that the device is on with nobody logged in, and 2
// that somebody is logged in. The answer is 200 in all three cases.
OutgoingResponsePtr GetDeviceLoginState(core::AppComponents* components, const Request&)
{
    DeviceLoginState data;
    // Set to an empty text first, so the member is there even when no login is found.
    data.loggedInAt = std::string();
    // Only whether there is a refusal counts here; the refusal itself is dropped and becomes
    // status 0.
    if (DeviceCheck(components)) {
        data.status = 0;
        return JsonAnswer(data);
    }
    const auto users = components->GetUserManager();
    data.status = users->IsAnyUserLoggedIn() ? 2 : 1;
    // Whoever waits for a login is told which login keeps them out: the
    // screen's is ended there, a browser's by its logout.
    const auto login = components->GetLoginService();
    // A missing login service and a service without a session both give 0 and leave loggedInAt
    // empty.
    if (const user::SessionId held = login ? login->GetSessionId() : 0; held != 0) {
        // There is no default branch, so compilers can warn when a road is added without a text.
        // Until it has one, loggedInAt stays empty.
        switch (users->RoadOf(held)) {
        case user::LoginRoad::kScreen: data.loggedInAt = std::string("screen"); break;
        case user::LoginRoad::kWeb: data.loggedInAt = std::string("web"); break;
        case user::LoginRoad::kToken: data.loggedInAt = std::string("user key"); break;
        }
    }
    return JsonAnswer(data);
}

}  // namespace

// Routes of the sessions, login, users, tokens, site and mode, in their
// declared order.
EndpointList UserManagerEndpoints(const RouteContext& context)
{
    EndpointList rows;
    // Short names for the table below: with puts the typed answer ahead of the plain text ones, so
    // with({200, ...}, text({503})) documents 200 and then 503.
    const auto text = [](std::initializer_list<int> statuses) { return TextAnswers(statuses); };
    const auto with = &AnswersWith;

    rows.push_back(UserRouteRow(Method::kGet, "/api/user-manager/is-in-warning-state", "IsInWarningState", Auth::kOpen,
                                "Return true if the device is in the startup warning state.",
                                with({200, "application/json", "LockedState"}, text({503})), &IsInWarningState));

    // The name to look up comes from the body here, while reading a local user takes it from the
    // path.
    auto webToken = UserRouteRow(Method::kPost, "/api/user-manager/create-web-token", "CreateWebToken", Auth::kBearer,
                                 "Create data for a new user token.",
                                 with({200, "application/json", "TokenData"}, text({400, 401, 503})),
                                 AfterDirectoryLookUp(&NameOfUniqueUserName, &CreateWebToken));
    webToken.body = JsonBody<UserStateData>("user_data");
    webToken.body.typeName = "UserData";  // documented so; every UserData member is a UserStateData member
    webToken.body.beforeAuth = true;
    webToken.userTypes = kUserAdministrators;
    rows.push_back(std::move(webToken));

    rows.push_back(UserRouteRow(Method::kGet, "/api/user-manager/enabled-options", "GetEnabledUserManagementOptions",
                                Auth::kOpen, "Returns the enabled options for user management",
                                with({200, "application/json", "EnabledUserManagementOptions"}, text({503})),
                                &GetEnabledUserManagementOptions));

    // The login rows are added at this place to keep the declared order. They are taken by plain
    // reference so that they can be moved out of the list.
    for (auto& row : LoginEndpoints(context)) {
        rows.push_back(std::move(row));
    }

    // The wrappers run from the outside in: the directory is asked first, then the hash planned by
    // PlanNewUser is computed, and CreateLocalUser runs last with both at hand.
    auto create =
        UserRouteRow(Method::kPost, "/api/user-manager/local-user", "CreateLocalUser", Auth::kBearer,
                     "Create Local User", text({200, 400, 401}),
                     AfterDirectoryLookUp(&NameOfUniqueUserName, AfterPasswordHashes(&PlanNewUser, &CreateLocalUser)));
    create.body = JsonBody<UserStateData>("user");
    create.userTypes = kUserAdministrators;
    rows.push_back(std::move(create));

    // The star stands for the rest of the path, which UserNameOfPath decodes both for the look-up
    // and for the work.
    auto read =
        UserRouteRow(Method::kGet, "/api/user-manager/local-user/*", "GetLocalUser", Auth::kBearer,
                     "Get local user with unique name", with({200, "application/json", "UserStateData"}, text({401})),
                     AfterDirectoryLookUp(&UserNameOfPath, &GetLocalUser));
    read.doc.tailName = "uniqueName";
    read.doc.tailDescription = "The user's unique name, percent-encoded";
    read.userTypes = kUserAdministrators;
    rows.push_back(std::move(read));

    // Wrapped for the hash only; unlike creating and reading, modifying does not ask the directory
    // first.
    auto modify = UserRouteRow(Method::kPut, "/api/user-manager/local-user/*", "ModifyLocalUser", Auth::kBearer,
                               "Modify local user", text({200, 400, 401}),
                               AfterPasswordHashes(&PlanModifiedUser, &ModifyLocalUser));
    modify.body = JsonBody<UserStateData>("user_infos");
    modify.doc.tailName = "uniqueName";
    modify.doc.tailDescription = "The user's unique name, percent-encoded";
    modify.userTypes = kUserAdministrators;
    rows.push_back(std::move(modify));

    auto all = UserRouteRow(Method::kGet, "/api/user-manager/all-local-users", "GetAllLocalUsers", Auth::kBearer,
                            "Get local user with unique name",
                            with({200, "application/json", "UserStateData[]"}, text({401})), &GetAllLocalUsers);
    all.userTypes = kUserAdministrators;
    rows.push_back(std::move(all));

    auto mode =
        UserRouteRow(Method::kGet, "/api/user-manager/user-management-mode", "GetUserManagementMode", Auth::kBearer,
                     "Get user management mode", with({200, "application/json", "UserManagementStatus"}, text({401})),
                     &GetUserManagementMode);
    // The device and the user's type are checked by the row, so GetUserManagementMode and the two
    // works that follow make no such check of their own.
    mode.check = Check::kDeviceAndUserType;
    mode.userTypes = kSiteUsers;
    rows.push_back(std::move(mode));

    auto toUserless =
        UserRouteRow(Method::kPost, "/api/user-manager/initialize-userless-mode", "InitializeUserlessMode",
                     Auth::kBearer, "Initialized the userless mode", text({200, 400, 401, 500}),
                     &InitializeUserlessMode);
    toUserless.check = Check::kDeviceAndUserType;
    toUserless.userTypes = kSiteUsers;
    rows.push_back(std::move(toUserless));

    auto newSite =
        UserRouteRow(Method::kPost, "/api/user-manager/initialize-new-site", "InitializeNewSite", Auth::kBearer,
                     "Reset usermanagement and initialize new site", text({200, 400, 401}), &InitializeNewSite);
    // The body type must match the one InitializeNewSite asks for, since the work uses the body
    // object without a null test.
    newSite.body = JsonBody<SiteInitData>("user_data");
    newSite.check = Check::kDeviceAndUserType;
    newSite.userTypes = kSiteUsers;
    rows.push_back(std::move(newSite));

    // The device, busy and site checks run in the work, in this order.
    auto join = UserRouteRow(Method::kPost, "/api/user-manager/join-site", "JoinSiteWithLocalUserList", Auth::kBearer,
                             "Join an existing site by uploading a local user list", text({200, 400, 429, 503}),
                             &JoinSiteWithLocalUserList);
    // The body arrives as an upload, which the work hands on as request.bodyFile. The last value
    // is 16 MiB, 16777216 bytes.
    join.body = {"body", BodyKind::kUpload, "binary", 16 * 1024 * 1024};
    // Names the types for the table, while the refusal itself comes from CheckDeviceAndUserType
    // inside the work. The two use the same set and must stay in step.
    join.userTypes = kSiteUsers;
    join.doc.consumes = "application/zip";
    rows.push_back(std::move(join));

    // Documents 200 alone because the work turns a device that is off into a status and has no
    // refusal of its own.
    rows.push_back(UserRouteRow(Method::kGet, "/api/user-manager/device-login-state", "GetDeviceLoginState",
                                Auth::kOpen, "Get device login state", {{200, "application/json", "DeviceLoginState"}},
                                &GetDeviceLoginState));

    return rows;
}

}  // namespace korvan::web
