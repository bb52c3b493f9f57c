// Who may call what, written down apart from the endpoint table: every route
// of the application called as every kind of caller, in managed mode and in
// userless mode. A row of the table that gains or loses a user type, a check
// that moves, or a refusal that changes its text makes this fail.

#include <gmock/gmock.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <json/json.h>

#include "kesto-utils/JsonFile.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// The kinds of caller. Each calls from a loopback address of its own, so that
// no caller's failed logins or session opens ration another's.
enum Kind : unsigned {
    kNoSession = 1U << 0,    // no "Authorization" header
    kUnknown = 1U << 1,      // a token of the right length that names no session
    kNearToken = 1U << 2,    // a live administrator's token, its last character changed
    kOpened = 1U << 3,       // a system administrator's session, opened but not logged in
    kUserAdmin = 1U << 4,    // logged in, each of its type
    kSysAdmin = 1U << 5,
    kEngineer = 1U << 6,
    kOperator = 1U << 7,
    kUserless = 1U << 8,     // the userless session, in userless mode
    kUserlessNone = 1U << 9, // no "Authorization" header, in userless mode
};

constexpr unsigned kManagedKinds = kNoSession | kUnknown | kNearToken | kOpened | kUserAdmin | kSysAdmin | kEngineer |
                                   kOperator;
constexpr unsigned kEveryone = kManagedKinds | kUserless | kUserlessNone;
constexpr unsigned kAnySession = kOpened | kUserAdmin | kSysAdmin | kEngineer | kOperator | kUserless;
constexpr unsigned kLoggedIn = kUserAdmin | kSysAdmin | kEngineer | kOperator | kUserless;
constexpr unsigned kWebUsers = kUserAdmin | kSysAdmin | kEngineer | kUserless;
constexpr unsigned kSysOrEngineer = kSysAdmin | kEngineer | kUserless;
constexpr unsigned kEngineerOnly = kEngineer | kUserless;
constexpr unsigned kSysOnly = kSysAdmin | kUserless;
constexpr unsigned kUserAdminOnly = kUserAdmin;

const char* const kNoRights = "ErrMsg:User has no access rights";
const char* const kNotLoggedIn = "ErrMsg:You are not logged in right now";
const char* const kUserNotLoggedIn = "User is not logged in";
const char* const kNotAllowed = "This user is not allowed to perform this action";
const char* const kNotFound = "User could not be found";
const char* const kNoBlockedUsers = R"({"userIds":[]})";
const char* const kOnlyRestore = "ErrMsg:The instrument is stopped on a damaged file: only a settings restore is served";

// Whom a route serves, and what the callers it refuses are told: a session
// opened but not logged in, a logged-in user of another type, and the
// userless session (where it differs from the other types' text). Callers
// without a usable token always get 401.
struct Rights {
    const char* name;
    unsigned served;
    const char* opened = nullptr;
    const char* otherType = nullptr;
    const char* userless = nullptr;
};

// clang-format off
const Rights kRights[] = {
    // Mesh store, static files, the API document: open.
    {"KnownNeighbors", kEveryone}, {"GetHash", kEveryone}, {"GetAllStoreElements", kEveryone},
    {"ws", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"GetDeviceInfo", kEveryone}, {"IsConnected", kEveryone},
    // The simulator drives the head: a logged-in session of a user the web
    // serves, or the userless one.
    {"SetAmbientConditions", kWebUsers, kNotLoggedIn, kNoRights},
    {"GetAmbientConditions", kWebUsers, kNotLoggedIn, kNoRights},
    {"GetSimpleHeadValues", kWebUsers, kNotLoggedIn, kNoRights},
    {"SetAnemometer", kWebUsers, kNotLoggedIn, kNoRights},
    {"GetException", kWebUsers, kNotLoggedIn, kNoRights},
    {"SetException", kWebUsers, kNotLoggedIn, kNoRights},
    {"IsSimulated", kWebUsers, kNotLoggedIn, kNoRights},
    // Service.
    {"SetSerialNumber", kEngineerOnly, kNotLoggedIn, kNoRights},
    {"StartSelfTest", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"GetSelfTestResult", kEveryone}, {"GetComponents", kEveryone},
    {"SetComponentSerialNumber", kEngineerOnly, kNotLoggedIn, kNoRights},
    {"ResetComponentUsageTime", kEngineerOnly, kNotLoggedIn, kNoRights},
    {"StartBlower", kEngineerOnly, kNotLoggedIn, kNoRights},
    {"StopBlower", kEngineerOnly, kNotLoggedIn, kNoRights},
    {"GetBatteryStatus", kEveryone}, {"GetWifiStatus", kEveryone},
    {"SetTemporaryWifi", kEngineerOnly, kNotLoggedIn, kNoRights},
    // Device manager.
    {"ManualTimerCheckProgress", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"StartManualTimerCheck", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"GetTimeZones", kEveryone},
    {"SetClock", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"GetClock", kEveryone}, {"ForceRefresh", kEveryone}, {"AppLog", kEveryone},
    // Sessions and login: any session; the user manager decides the rest.
    {"IsInWarningState", kEveryone},
    {"CreateWebToken", kUserAdminOnly, kUserNotLoggedIn, kNotAllowed, kUserNotLoggedIn},
    {"GetEnabledUserManagementOptions", kEveryone},
    {"UpdateLocalPassword", kAnySession}, {"UpdateTokenPassword", kAnySession},
    {"GetLoginReadyState", kEveryone}, {"GetLogoutReadyState", kEveryone},
    {"GetUserState", kAnySession},
    {"OpenLoginSessionWithToken", kEveryone}, {"OpenLoginSessionWithUsername", kEveryone},
    {"GetUserlessSession", kEveryone},
    {"LoginWithPassword", kAnySession}, {"LogoutSession", kAnySession}, {"GetNonce", kAnySession},
    // Users: the user administrator alone, logged in.
    {"CreateLocalUser", kUserAdminOnly, kUserNotLoggedIn, kNotAllowed, kUserNotLoggedIn},
    {"GetLocalUser", kUserAdminOnly, kNotFound, kNotFound, kNotFound},
    {"ModifyLocalUser", kUserAdminOnly, kUserNotLoggedIn, kNotAllowed, kUserNotLoggedIn},
    {"GetAllLocalUsers", kUserAdminOnly, kUserNotLoggedIn, kNotAllowed, kUserNotLoggedIn},
    // The site: system administrators and service engineers, no login step.
    {"GetUserManagementMode", kSysOrEngineer, kNoRights, kNoRights},
    {"InitializeUserlessMode", kSysOrEngineer, kNoRights, kNoRights},
    {"InitializeNewSite", kSysOrEngineer, kNoRights, kNoRights},
    {"JoinSiteWithLocalUserList", kSysOrEngineer, kNoRights, kNoRights},
    {"GetDeviceLoginState", kEveryone},
    // Settings.
    {"ValidateSettings", kSysOnly, kNotLoggedIn, kNoRights},
    {"SettingsOriginalRead", kEveryone},
    {"SettingsWrite", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"SecretSettingsWrite", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"SettingsRead", kEveryone}, {"GetSealedState", kEveryone}, {"GetCalibrationValidity", kEveryone},
    // Blocked users: the user administrator; others see an empty list.
    {"GetBlockedUsers", kUserAdminOnly, kNoBlockedUsers, kNoBlockedUsers, kNoBlockedUsers},
    {"BlockUser", kUserAdminOnly, kUserNotLoggedIn, kNotAllowed, kUserNotLoggedIn},
    {"UnblockUser", kUserAdminOnly, kUserNotLoggedIn, kNotAllowed, kUserNotLoggedIn},
    {"GetInformation", kEveryone}, {"GetErrors", kEveryone},
    // Leak test and flush mode: open.
    {"StartLeakTest", kEveryone}, {"GetLeakTestProgress", kEveryone}, {"AcknowledgeLeakTestResult", kEveryone},
    {"GetLeakTestPressure", kEveryone}, {"GetLeakTestSuccess", kEveryone},
    {"StartFlushMode", kEveryone}, {"StopFlushMode", kEveryone},
    // Flow and time calibration: system administrators and service engineers;
    // starting and signing need the login too.
    {"GetFlowCalibrationPoints", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"StartFlowCalibration", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"FlowCalibrationProgress", kSysOrEngineer, kNoRights, kNoRights},
    {"GetCertificateDataAsLeft", kSysOrEngineer, kNoRights, kNoRights},
    {"GetCertificateDataAsFound", kSysOrEngineer, kNoRights, kNoRights},
    {"SignAsLeftCertificate", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"SignAsFoundFlowCertificate", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"StartTimeCalibration", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"TimeCalibrationProgress", kSysOrEngineer, kNoRights, kNoRights},
    {"GetTimeCertificateDataAsFound", kSysOrEngineer, kNoRights, kNoRights},
    {"GetTimeCertificateDataAsLeft", kSysOrEngineer, kNoRights, kNoRights},
    {"SignAsFoundTimeCertificate", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"SignAsLeftTimeCertificate", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"GetDefaultNtpServer", kSysOrEngineer, kNoRights, kNoRights},
    // Audit trail: any session reads it while it is not hidden; deleting it is
    // the system administrator's.
    {"FilterReport", kAnySession}, {"ExportReport", kAnySession},
    {"DeleteReport", kSysOnly, kNotLoggedIn, kNoRights},
    // Archiver.
    {"StartServiceDump", kSysOrEngineer, kNoRights, kNoRights},
    {"GetServiceDumpProgress", kSysOrEngineer, kNoRights, kNoRights},
    {"DownloadServiceDump", kSysOrEngineer, kNoRights, kNoRights},
    {"GetBackup", kSysOrEngineer, kNoRights, kNoRights},
    {"PrepareRestore", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"Restore", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"GetLocalUserList", kUserAdminOnly, kNoRights, kNoRights},
    {"SetLocalUserList", kUserAdminOnly, kNotLoggedIn, kNoRights},
    {"PrepareCheckSignature", kEveryone}, {"CheckSignature", kEveryone},
    // Sampling, results, web actions.
    {"StartSampling", kEveryone}, {"LastResult", kEveryone}, {"DeviceState", kEveryone},
    {"GetQRCodeSvg", kSysOrEngineer, kNoRights, kNoRights},
    {"UpdateButtonClicked", kSysOrEngineer, kNotLoggedIn, kNoRights},
    {"HardwareButtonPressed", kLoggedIn, kNotLoggedIn},
    {"ConfirmLocalDialog", kEngineerOnly, kNotLoggedIn, kNoRights},
    {"ApiDocument", kEveryone}, {"SwaggerUi", kEveryone}, {"SwaggerResource", kEveryone},
    {"landing", kEveryone}, {"staticFiles", kEveryone},
};
// clang-format on

const std::map<unsigned, const char*> kKindNames = {
    {kNoSession, "no session"},    {kUnknown, "unknown token"},      {kNearToken, "token off by its last character"},
    {kOpened, "not logged in"},    {kUserAdmin, "user administrator"}, {kSysAdmin, "system administrator"},
    {kEngineer, "service engineer"}, {kOperator, "operator"},        {kUserless, "userless session"},
    {kUserlessNone, "no session in userless mode"},
};

const std::string kNewPassword = "Sweep-Pass-7319!";

class RouteRightsTest : public RoutesTest {
protected:
    explicit RouteRightsTest(const Extend& extend = {}) : RoutesTest(extend)
    {
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        // The routes whose check runs before the work answer from a stand-in
        // work: the check alone decides who gets there, and nothing a served
        // call does (a self test, a new site) changes the next call. The works
        // that decide for themselves run as they are.
        EndpointList stand;
        for (const auto& row : server_->GetEndpoints()) {
            if (row.check != Check::kNone && row.work) {
                auto copy = row;
                copy.work = [](core::AppComponents*, const Request&) { return Response::Text(200, "served"); };
                stand.push_back(std::move(copy));
            }
        }
        table_ = server_->GetEndpoints();
        server_->Stop();
        // Uploads need their directory, the export its stylesheets.
        const char* source = std::getenv("KORVAN_SOURCE_DIR");
        locator_->AddResourcePath(std::string(source != nullptr ? source : KORVAN_BUILT_IN_SOURCE_DIR) +
                                  "/korvan-logic/resources");
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->AddEndpoints(std::move(stand));
        server_->Start(locator_);
    }

    struct Caller {
        std::optional<std::string> token;
        std::optional<user::SessionId> session;
    };

    user::SessionId Opened(const std::string& name, kesto::UserType type)
    {
        EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Rights"), 0);
        user::SessionId session = 0;
        // Operators log in at the instrument only.
        if (type == kesto::UserType::kOperator) {
            EXPECT_EQ(userManager->OpenLoginSessionWithUsername(&session, name), 0);
        } else {
            EXPECT_EQ(userManager->OpenLoginSession(&session, name), 0);
        }
        return session;
    }

    Caller LoggedInCaller(const std::string& name, kesto::UserType type)
    {
        const auto session = Opened(name, type);
        EXPECT_EQ(userManager->LogIn(session, "secret-" + name), 0);
        return {userManager->GetSessionToken(session), session};
    }

    void MakeManagedCallers()
    {
        callers_[kUserAdmin] = LoggedInCaller("ada", kesto::UserType::kUserAdmin);
        callers_[kSysAdmin] = LoggedInCaller("sam", kesto::UserType::kSysAdmin);
        callers_[kEngineer] = LoggedInCaller("eve", kesto::UserType::kServiceEngineer);
        callers_[kOperator] = LoggedInCaller("olli", kesto::UserType::kOperator);
        const auto opened = Opened("otto", kesto::UserType::kSysAdmin);
        callers_[kOpened] = {userManager->GetSessionToken(opened), opened};
        callers_[kNoSession] = {};
        callers_[kUnknown] = {std::string(32, 'a'), std::nullopt};
        auto near = *callers_[kUserAdmin].token;
        near.back() = near.back() == '0' ? '1' : '0';
        callers_[kNearToken] = {near, std::nullopt};
        // The target of the user routes, and a blocked user the list shows.
        EXPECT_EQ(userManager->AddUser("tina", "secret-tina", kesto::UserType::kOperator, "Tina", "Target"), 0);
        EXPECT_EQ(userManager->AddUser("blocky", "secret-blocky", kesto::UserType::kOperator, "B", "Locked"), 0);
        EXPECT_EQ(userManager->BlockUser(*callers_[kUserAdmin].session, "blocky"), 0);
    }

    // A secret sealed to the caller's session with a fresh nonce, as a browser sends it.
    std::string SealFor(const Caller& caller, const std::string& text)
    {
        if (!caller.session) {
            return "c2VhbGVk";
        }
        const auto nonce = userManager->GetNonce(*caller.session);
        const auto key = userManager->GetSessionPublicKey(*caller.session);
        if (!nonce || !key) {
            return "c2VhbGVk";
        }
        return korvan::testing::SealedTo(*key, *nonce + text);
    }

    // A complete body of the row's type: every member given, a password sealed
    // to the caller where the route opens one, so that only rights can refuse.
    std::string Body(const Endpoint& row, const Caller& caller)
    {
        if (row.body.kind != BodyKind::kJson) {
            return "x";
        }
        const auto* schema = FindDataObject(row.body.typeName);
        if (schema == nullptr) {
            return "{}";
        }
        Json::Value body(Json::objectValue);
        for (const auto& field : schema->fields) {
            const std::string name(field.name);
            switch (field.type->kind) {
            case dto::Kind::String: body[name] = "sweep"; break;
            case dto::Kind::Boolean: body[name] = false; break;
            case dto::Kind::Float32:
            case dto::Kind::Float64: body[name] = 1.5; break;
            case dto::Kind::Object: body[name] = Json::objectValue; break;
            case dto::Kind::List: body[name] = Json::arrayValue; break;
            case dto::Kind::PairList: body[name] = Json::objectValue; break;
            default: body[name] = 1; break;
            }
        }
        if (row.name == "CreateLocalUser" || row.name == "CreateWebToken") {
            body["password"] = SealFor(caller, kNewPassword);
            body["uniqueUserName"] = "new-" + std::to_string(++created_);
        }
        if (row.name == "ModifyLocalUser") {
            body["password"] = "";
        }
        if (row.name == "BlockUser" || row.name == "UnblockUser") {
            body["unique_name"] = "tina";
        }
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        return Json::writeString(writer, body);
    }

    std::string Target(const Endpoint& row)
    {
        std::string target;
        for (const auto& piece : SplitString(row.path, "/")) {
            if (piece.empty()) {
                continue;
            }
            std::string value = piece;
            if (piece == "*") {
                value = row.name == "GetLocalUser" ? "ada" : row.name == "ModifyLocalUser" ? "tina" : "index.html";
            } else if (piece.front() == '{') {
                value = "1";
            }
            target += "/" + value;
        }
        std::string query;
        for (const auto& param : row.params) {
            if (param.kind == ParamKind::kQuery) {
                query += (query.empty() ? "?" : "&") + param.name + "=1";
            }
        }
        return (target.empty() ? "/" : target) + query;
    }

    HttpAnswer CallAs(const Endpoint& row, unsigned kind)
    {
        const auto& caller = callers_[kind];
        std::string headers;
        for (const auto& param : row.params) {
            if (param.kind == ParamKind::kHeader) {
                headers += param.name + ": 1\r\n";
            }
        }
        if (caller.token) {
            headers += "Authorization: Bearer " + *caller.token + "\r\n";
        }
        const auto body = Body(row, caller);
        const auto request = std::string(MethodName(row.method)) + " " + Target(row) +
                             " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n" + headers + "\r\n" + body;
        // One loopback address per kind of caller.
        const std::string source = "127.0.0." + std::to_string(10 + std::countr_zero(kind));
        auto answer = std::async(std::launch::async, [port = server_->GetPort(), request, source] {
            return Exchange(port, request, source.c_str());
        });
        return AwaitWithLoop(answer);
    }

    // A refusal text of the table; a route without one refuses by 401 alone.
    static std::string Text(const char* text) { return text != nullptr ? text : "(401 only)"; }

    static const Rights* Find(const std::string& name)
    {
        for (const auto& rights : kRights) {
            if (name == rights.name) {
                return &rights;
            }
        }
        return nullptr;
    }

    // Every route of the table (those taken) once as each of the kinds.
    void Sweep(std::initializer_list<unsigned> kinds, const std::function<bool(const Endpoint&)>& taken = {})
    {
        for (const auto& row : table_) {
            if (taken && !taken(row)) {
                continue;
            }
            const auto* rights = Find(row.name);
            ASSERT_NE(rights, nullptr) << row.name << " is missing from the table of rights";
            for (const unsigned kind : kinds) {
                const auto answer = CallAs(row, kind);
                // A served call may have taken the instrument elsewhere (a logout to
                // the start-up checks, a leak test): back to the menu for the next.
                Run();
                if (controller->GetCurrentDomain().GetName() != home_) {
                    controller->ChangeToDomainMenuScreen();
                    Run();
                }
                const std::string who = row.name + " as " + kKindNames.at(kind) + ": " +
                                        std::to_string(answer.status) + " " + answer.body;
                std::vector<std::string> refusals = {kNoRights, kNotLoggedIn};
                for (const char* text : {rights->opened, rights->otherType, rights->userless}) {
                    if (text != nullptr) {
                        refusals.emplace_back(text);
                    }
                }
                const bool refused = answer.status == 401 ||
                                     std::find(refusals.begin(), refusals.end(), answer.body) != refusals.end();
                ASSERT_NE(answer.status, 0) << who;
                if (rights->served & kind) {
                    EXPECT_FALSE(refused) << who << " (should be served)";
                    continue;
                }
                EXPECT_TRUE(refused) << who << " (should be refused)";
                if (kind == kNoSession || kind == kUserlessNone) {
                    EXPECT_EQ(answer.status, 401) << who;
                } else if (kind == kUnknown || kind == kNearToken) {
                    // A token that names no session has stopped working, and a route
                    // that needs a known session says so the one way, whatever it checks
                    // next; a route that decides for itself answers what it tells a
                    // session that proved nobody.
                    if (row.auth == Auth::kBearer && row.session == SessionRule::kKnown) {
                        EXPECT_EQ(answer.status, 401) << who;
                        EXPECT_THAT(answer.body, ::testing::HasSubstr("Authorization Required")) << who;
                    } else {
                        EXPECT_TRUE(answer.status == 401 || answer.body == Text(rights->opened)) << who;
                    }
                } else if (kind == kOpened) {
                    EXPECT_EQ(answer.body, Text(rights->opened)) << who;
                } else if (kind == kUserless && rights->userless != nullptr) {
                    EXPECT_EQ(answer.body, Text(rights->userless)) << who;
                } else {
                    EXPECT_EQ(answer.body, Text(rights->otherType)) << who;
                }
            }
        }
    }

    std::string home_ = controller->GetCurrentDomain().GetName();
    EndpointList table_;
    std::map<unsigned, Caller> callers_;
    int created_ = 0;
};

TEST_F(RouteRightsTest, EveryRouteServesWhomItShouldWhileUsersAreManaged)
{
    MakeManagedCallers();
    // The logout last: it ends the caller's login.
    const auto isLogout = [](const Endpoint& row) { return row.name == "LogoutSession"; };
    Sweep({kNoSession, kUnknown, kNearToken, kOpened, kUserAdmin, kSysAdmin, kEngineer, kOperator},
          [&isLogout](const Endpoint& row) { return !isLogout(row); });
    Sweep({kNoSession, kUnknown, kNearToken, kOpened, kUserAdmin, kSysAdmin, kEngineer, kOperator}, isLogout);
}

// Stopped at the start on the damaged files named (with their backups), by
// default the settings file alone, the user list sound.
class StoppedRouteRightsTest : public RouteRightsTest {
protected:
    explicit StoppedRouteRightsTest(std::vector<std::string> damaged = {"instrument-settings.json"}) :
        RouteRightsTest([damaged](core::AppComponents::Members& members, const std::filesystem::path& directory) {
            const auto config = directory / "stopped";
            std::filesystem::create_directories(config / "tmp");
            auto locator = std::make_shared<FileLocator>(FileLocator::Paths{config, config / "tmp", "/nowhere"});
            auto files = std::make_shared<FileRepository>(locator, nullptr, nullptr);
            for (const auto& name : damaged) {
                for (const auto& copy : {name, name + ".-1"}) {
                    std::ofstream(config / copy) << R"({"Settings": {"Langu)";
                }
                files->GetJsonFile(name, false);
            }
            members.fileRepository = std::move(files);
        })
    {
    }
    void Stop(kesto::ErrorCode code = kesto::JsonFile::kErrorLoadFailed)
    {
        controller->ChangeToDomainError(code);
        Run();
        home_ = controller->GetCurrentDomain().GetName();
        ASSERT_EQ(home_, "Error");
    }
    HttpAnswer OpenByName(const std::string& name)
    {
        return Call(Post("/api/user-manager/open-login-session-with-username", R"({"username":")" + name + R"("})"));
    }
    // The caller of a session opened by name; none when the open is refused.
    Caller OpenedByName(const std::string& name)
    {
        const auto opened = OpenByName(name);
        Json::Value json;
        if (opened.status != 200 || !Json::Reader().parse(opened.body, json)) {
            ADD_FAILURE() << name << " opens no session: " << opened.status << " " << opened.body;
            return {};
        }
        const auto token = json["loginSessionId"].asString();
        return {token, userManager->ResolveSessionToken(token)};
    }
};

// Only the restore's way serves anyone with a session: every other route that
// needs one answers 503, whoever calls; the open routes serve as they do.
TEST_F(StoppedRouteRightsTest, OnlyASettingsRestoreIsServedWhileStoppedOnADamagedSettingsFile)
{
    MakeManagedCallers();
    Stop();
    const auto onTheWay = [](const Endpoint& row) { return row.auth == Auth::kOpen || row.onRestoreWay; };
    // The logout last: it ends the caller's login.
    Sweep({kNoSession, kUnknown, kOpened, kUserAdmin, kSysAdmin, kEngineer, kOperator},
          [&](const Endpoint& row) { return onTheWay(row) && row.name != "LogoutSession"; });
    Sweep({kNoSession, kUnknown, kOpened, kUserAdmin, kSysAdmin, kEngineer, kOperator},
          [](const Endpoint& row) { return row.name == "LogoutSession"; });
    int offTheWay = 0;
    for (const auto& row : table_) {
        if (onTheWay(row)) {
            continue;
        }
        ++offTheWay;
        for (const unsigned kind : {kNoSession, kUnknown, kOpened, kUserAdmin, kSysAdmin, kEngineer, kOperator}) {
            const auto answer = CallAs(row, kind);
            Run();
            EXPECT_TRUE(answer.status == 401 || (answer.status == 503 && answer.body == kOnlyRestore))
                << row.name << " as " << kKindNames.at(kind) << ": " << answer.status << " " << answer.body;
        }
    }
    EXPECT_GT(offTheWay, 50);
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
}

// The way back needs a login while the error is shown: a system administrator
// or a service engineer opens a session and logs in, nobody else does, and
// the error stays on screen. Any other error takes no web login.
TEST_F(StoppedRouteRightsTest, SystemAdministratorsAndEngineersLogInWhileStoppedOnADamagedSettingsFile)
{
    userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
    ASSERT_EQ(userManager->AddUser("sam", "secret-sam", kesto::UserType::kSysAdmin, "Sam", "Site"), 0);
    ASSERT_EQ(userManager->AddUser("ada", "secret-ada", kesto::UserType::kUserAdmin, "Ada", "Site"), 0);
    Stop(static_cast<kesto::ErrorCode>(-93755));
    EXPECT_EQ(Call(Get("/api/user-manager/login-ready-state")).body, R"({"loginReadyState":0})");
    EXPECT_EQ(OpenByName("sam").status, 400);

    controller->ChangeToDomainStartupWarnings();
    Run();
    Stop();
    EXPECT_EQ(Call(Get("/api/user-manager/login-ready-state")).body, R"({"loginReadyState":1})");
    const auto refused = OpenByName("ada");
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, ::testing::HasSubstr("not allowed"));
    const auto sessions = userManager->GetLoginSessionCount();
    const auto sam = OpenedByName("sam");
    ASSERT_TRUE(sam.session);
    EXPECT_EQ(userManager->GetLoginSessionCount(), sessions + 1) << "the refused session was not kept";
    const auto login = Call(Post("/api/user-manager/login-with-password",
                                 R"({"password":")" + SealFor(sam, "secret-sam") + R"("})", Bearer(*sam.token)));
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_TRUE(userManager->IsLoggedIn(*sam.session));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(Call(Post("/api/settings/write/", R"({"DeviceName":"x"})", Bearer(*sam.token))).body, kOnlyRestore);
    EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(*sam.token))).status, 200);
    EXPECT_FALSE(userManager->IsLoggedIn(*sam.session));
}

// The settings file and the user list both damaged: no user's login can be
// trusted (the list the instrument runs on is not the site's), so the error
// screen takes no web login at all, not even a system administrator's.
class StoppedWithoutUsersTest : public StoppedRouteRightsTest {
protected:
    StoppedWithoutUsersTest() : StoppedRouteRightsTest({"instrument-settings.json", "local-user-list.json"}) {}
};

TEST_F(StoppedWithoutUsersTest, NobodyLogsInWhileTheUserListIsDamagedToo)
{
    userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
    ASSERT_EQ(userManager->AddUser("sam", "secret-sam", kesto::UserType::kSysAdmin, "Sam", "Site"), 0);
    ASSERT_EQ(userManager->AddUser("eve", "secret-eve", kesto::UserType::kServiceEngineer, "Eve", "Service"), 0);
    Stop();
    ASSERT_EQ(components->GetFileRepository()->GetDamagedFiles().size(), 2U);
    EXPECT_EQ(Call(Get("/api/user-manager/login-ready-state")).body, R"({"loginReadyState":0})");
    for (const char* name : {"sam", "eve"}) {
        const auto refused = OpenByName(name);
        EXPECT_EQ(refused.status, 400) << name << ": " << refused.body;
    }
    EXPECT_FALSE(userManager->IsAnyUserLoggedIn());
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
}

// A system administrator whose password expired while the instrument stood
// stopped changes it on the way back: the change logs the session in, and the
// restore is then served.
TEST_F(StoppedRouteRightsTest, AnExpiredPasswordIsChangedOnTheWayBack)
{
    userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
    ASSERT_EQ(userManager->AddUser("sam", "secret-sam", kesto::UserType::kSysAdmin, "Sam", "Site"), 0);
    const auto sam = userManager->GetUserFromStores("sam");
    ASSERT_TRUE(sam);
    ASSERT_EQ(sam->SetPasswordExpirationDate(user::Now() + 40 * 86400), 0);
    const kesto::DateTime later = user::Now() + 100 * 86400;
    user::SetClock([later] { return later; });
    struct ClockBack {
        ~ClockBack() { user::SetClock(nullptr); }
    } clockBack;
    Stop();

    const auto caller = OpenedByName("sam");
    ASSERT_TRUE(caller.session);
    const auto login = Call(Post("/api/user-manager/login-with-password",
                                 R"({"password":")" + SealFor(caller, "secret-sam") + R"("})", Bearer(*caller.token)));
    EXPECT_EQ(login.status, 400);
    EXPECT_EQ(login.body, "Password is expired");
    ASSERT_FALSE(userManager->IsLoggedIn(*caller.session));

    const auto changed = Call(Post("/api/user-manager/update-local-password",
                                   R"({"password":")" + SealFor(caller, "secret-sam\nNew-Secret-7") + R"("})",
                                   Bearer(*caller.token)));
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(userManager->IsLoggedIn(*caller.session));
    EXPECT_TRUE(userManager->IsPasswordCorrect("sam", "New-Secret-7"));
    EXPECT_NE(Call(Post("/api/archiver/prepare-restore", "", Bearer(*caller.token))).body, kOnlyRestore);
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
}

TEST_F(RouteRightsTest, EveryRouteServesWhomItShouldWithoutUsers)
{
    userManager->SetUserManagementMode(user::UserManagementMode::kUserless, true, true);
    callers_[kUserless] = {userManager->GetSessionToken(user::UserlessSessionId), user::UserlessSessionId};
    callers_[kUserlessNone] = {};
    ASSERT_TRUE(callers_[kUserless].token);
    Sweep({kUserless, kUserlessNone});
}

// The user manager's own refusals reach the caller with their texts.
TEST_F(RouteRightsTest, ALoggedInUserCannotLogInAgain)
{
    const auto ada = LoggedInCaller("ada", kesto::UserType::kUserAdmin);
    auto answer = Call(Post("/api/user-manager/open-login-session-with-username", R"({"username":"ada"})"));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "This user is already logged in");

    answer = Call(Post("/api/user-manager/login-with-password",
                       R"({"password":")" + SealFor(ada, "secret-ada") + R"("})", Bearer(*ada.token)));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "This user is already logged in");
    EXPECT_TRUE(userManager->IsLoggedIn(*ada.session));
}

// A second session opened while the user was not yet logged in is refused
// with the same text once the first one logs in.
TEST_F(RouteRightsTest, ASecondSessionOfALoggedInUserCannotLogIn)
{
    const auto first = Opened("bob", kesto::UserType::kSysAdmin);
    auto opened = Call(Post("/api/user-manager/open-login-session-with-username", R"({"username":"bob"})"));
    ASSERT_EQ(opened.status, 200) << opened.body;
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(opened.body, json));
    const Caller second = {json["loginSessionId"].asString(), userManager->ResolveSessionToken(json["loginSessionId"].asString())};
    ASSERT_TRUE(second.session);
    ASSERT_EQ(userManager->LogIn(first, "secret-bob"), 0);
    const auto answer = Call(Post("/api/user-manager/login-with-password",
                                  R"({"password":")" + SealFor(second, "secret-bob") + R"("})",
                                  Bearer(*second.token)));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "This user is already logged in");
    EXPECT_FALSE(userManager->IsLoggedIn(*second.session));
}

}  // namespace
}  // namespace korvan::web
