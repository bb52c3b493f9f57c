#include <fstream>
#include <gmock/gmock.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/CoreTestSupport.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/Slapd.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-settings/SettingsValue.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/DeviceTokens.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/PreparedPasswordHashes.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"
#include "web/endpoints/UserRoutesTestFixture.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

using userroutes::UserManagerRoutesTest;

TEST_F(UserManagerRoutesTest, ABrowserOpensLogsInAndOutWithASealedPassword)
{
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/login-ready-state")).body)["loginReadyState"], 1);
    const auto [token, key] = Open("web");
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/user-state", Bearer(token))).body)["userState"], 0);

    const auto options = [this] {
        return Parse(Call(Get("/api/user-manager/enabled-options")).body)["allowServiceEngineerTokenCreation"];
    };
    EXPECT_EQ(options(), false) << "nobody is logged in";
    const auto sealed = Seal(token, key, "web-pass");
    const auto login = LogIn(token, sealed);
    ASSERT_EQ(login.status, 200) << login.body;
    const auto state = Parse(login.body);
    EXPECT_EQ(state["userState"], 1);
    EXPECT_EQ(state["uniqueUserName"], "web");
    EXPECT_EQ(state["firstName"], "Wendy");
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/device-login-state")).body)["status"], 2);
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/device-login-state")).body)["loggedInAt"], "web");
    EXPECT_EQ(options(), true) << "a user administrator is logged in and the configuration allows it";

    // The same sealed text again: its nonce is used up.
    EXPECT_EQ(LogIn(token, sealed).body, "Pasword was entered wrong");

    // Another browser's session cannot end this login.
    const auto [other, otherKey] = Open("other");
    EXPECT_EQ(Parse(Call(Post("/api/user-manager/logout-session", "", Bearer(other))).body)["userState"], 0);
    EXPECT_TRUE(userManager->IsAnyUserLoggedIn());

    const auto logout = Call(Post("/api/user-manager/logout-session", "", Bearer(token)));
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(Parse(logout.body)["userState"], 0);
    EXPECT_FALSE(userManager->IsAnyUserLoggedIn());
}

TEST_F(UserManagerRoutesTest, RefusalsKeepTheirTexts)
{
    const auto operatorSession = Call(Post("/api/user-manager/open-login-session-with-username",
                                           R"({"username":"op"})"));
    EXPECT_EQ(operatorSession.status, 400);
    EXPECT_EQ(operatorSession.body, "Operators are not allowed to login by web UI");
    EXPECT_EQ(Call(Post("/api/user-manager/open-login-session-with-username", "null")).body,
              R"({"status":"ERROR","code":400,"message":"Missing valid body parameter 'user'"})");
    EXPECT_EQ(Call(Post("/api/user-manager/open-login-session-with-username", "{}")).status, 400)
        << "a missing user name is the caller's fault";
    EXPECT_EQ(Call(Get("/api/user-manager/userless-session")).body, "The ID of the login session is invalid");

    const auto [token, key] = Open("web");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Call(Get("/api/user-manager/nonce", Bearer(token))).status, 200);
    }
    EXPECT_EQ(Call(Get("/api/user-manager/nonce", Bearer(token))).status, 200) << "an eleventh replaces the oldest";
    const auto unknown = Call(Get("/api/user-manager/nonce", Bearer(std::string(32, '0'))));
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.body, "The ID of the login session is invalid");
}

// A user administrator creates, reads, modifies, blocks, unblocks and lists
// users; passwords travel sealed and never come back.
TEST_F(UserManagerRoutesTest, AUserAdministratorManagesUsers)
{
    const auto [token, key] = LoggedIn("web", "web-pass");
    const std::string user = R"({"uniqueUserName":"lab user","firstName":"Lara","lastName":"Lab","type":1,)"
                             R"("userStatus":1,"allowedModels":3,"pinValidityMonths":6,"properties":{"a":"1","a":"2"},)"
                             R"("password":")";
    const auto created = Call(Post("/api/user-manager/local-user", user + Seal(token, key, "lab-pass") + R"("})",
                                   Bearer(token)));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, "OK");
    EXPECT_TRUE(userManager->IsPasswordCorrect("lab user", "lab-pass"));
    // A password that does not open creates nobody.
    const auto unopened = Call(Post("/api/user-manager/local-user",
                                    R"({"uniqueUserName":"x2","firstName":"X","lastName":"Y","type":1,"userStatus":1,)"
                                    R"("allowedModels":1,"pinValidityMonths":0,"password":"x2-pass"})",
                                    Bearer(token)));
    EXPECT_EQ(unopened.status, 400);
    EXPECT_EQ(unopened.body, "User data is invalid");
    EXPECT_FALSE(userManager->DoesUserExist("x2"));

    for (const char* path : {"/api/user-manager/local-user/lab%20user", "/api/user-manager/local-user/lab+user"}) {
        const auto read = Call(Get(path, Bearer(token)));
        ASSERT_EQ(read.status, 200) << path;
        const auto json = Parse(read.body);
        EXPECT_EQ(json["uniqueUserName"], "lab user");
        EXPECT_EQ(json["firstName"], "Lara");
        EXPECT_EQ(json["password"], "");
        EXPECT_EQ(read.body.find("lab-pass"), std::string::npos);
        EXPECT_EQ(read.body.find("hash"), std::string::npos);
        EXPECT_EQ(read.body.find("salt"), std::string::npos);
    }

    // A new password that does not open refuses the whole change.
    const std::string change = R"({"firstName":"Lena","lastName":"Lab","type":1,"userStatus":1,"allowedModels":3,)"
                               R"("pinValidityMonths":6,"properties":{},"uniqueUserName":"ignored","password":")";
    const auto refused = Put("/api/user-manager/local-user/lab%20user", change + "plain-text\"}", Bearer(token));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "User data is invalid");
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/local-user/lab%20user", Bearer(token))).body)["firstName"], "Lara");
    const auto modified = Put("/api/user-manager/local-user/lab%20user",
                              change + Seal(token, key, "lab-pass-2") + "\"}", Bearer(token));
    ASSERT_EQ(modified.status, 200) << modified.body;
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/local-user/lab%20user", Bearer(token))).body)["firstName"], "Lena");
    EXPECT_TRUE(userManager->IsPasswordCorrect("lab user", "lab-pass-2"));
    EXPECT_FALSE(userManager->DoesUserExist("ignored"));
    // Notes longer than a record may hold in the site's store: refused with
    // the reason, and the record stays as it was.
    const std::string notes = R"({"firstName":"Lena","lastName":"Lab","type":1,"userStatus":1,"allowedModels":3,)"
                              R"("pinValidityMonths":6,"properties":{"notes":")" +
                              std::string(2000, 'n') + "\"}}";
    const auto tooLarge = Put("/api/user-manager/local-user/lab%20user", notes, Bearer(token));
    EXPECT_EQ(tooLarge.status, 400);
    // The refusal says in characters what fits: those of its names and
    // properties ("Lena", "Lab", "notes" and the notes), and how many of them.
    const auto room = userManager->GetLocalUserStore()->LastRecordRefusal();
    EXPECT_EQ(room.characters, 2012U);
    EXPECT_GT(room.fitting, 100U);
    EXPECT_LT(room.fitting, 2012U);
    EXPECT_EQ(tooLarge.body, user::LocalUserStore::RecordTooLargeText(room));
    EXPECT_FALSE(userManager->GetLocalUserStore()->GetLocalUser("lab user")->GetProperty("notes"));

    EXPECT_EQ(Call(Post("/api/user-settings/block-user", R"({"unique_name":"lab user"})", Bearer(token))).body, "OK");
    EXPECT_EQ(Parse(Call(Get("/api/user-settings/blocked-users", Bearer(token))).body)["userIds"][0]["unique_name"],
              "lab user");
    EXPECT_EQ(Call(Post("/api/user-settings/block-user", R"({"unique_name":"nobody"})", Bearer(token))).body,
              "User could not be found");
    EXPECT_EQ(Call(Post("/api/user-settings/unblock-user", R"({"unique_name":"lab user"})", Bearer(token))).body,
              "OK");
    EXPECT_EQ(Call(Get("/api/user-settings/blocked-users", Bearer(token))).body, R"({"userIds":[]})");

    const auto all = Parse(Call(Get("/api/user-manager/all-local-users", Bearer(token))).body);
    ASSERT_TRUE(all.isArray());
    std::set<std::string> names;
    for (const auto& entry : all) {
        names.insert(entry["uniqueUserName"].asString());
        EXPECT_TRUE(entry["password"].isNull());
    }
    EXPECT_EQ(names, (std::set<std::string>{"op", "web", "other", "lab user"}));
}

// A screen that takes no logout of its own (here a result) holds no login: a
// logout asked for there is carried out at once, and the screen stays.
TEST_F(UserManagerRoutesTest, AWebLogoutOnAScreenThatTakesNoneIsCarriedOut)
{
    const auto [token, key] = LoggedIn("web", "web-pass");
    const auto session = *userManager->ResolveSessionToken(token);
    ASSERT_EQ(loginService->GetSessionId(), session);
    Enter(Regular("Result"));
    const auto answer = Call(Post("/api/user-manager/logout-session", "", Bearer(token)));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_FALSE(userManager->IsLoggedIn(session));
    EXPECT_EQ(loginService->GetSessionId(), 0U);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Result");
}

// A web logout ends the caller's own login only, whatever the caller's rights:
// a user administrator's logout while an operator is logged in at the screen
// leaves the operator's login and menu, and with nobody at the instrument it
// still ends the caller's login.
TEST_F(UserManagerRoutesTest, AWebLogoutEndsTheCallersOwnLoginOnly)
{
    const std::pair<const char*, int> cases[] = {{"screen login the caller's", 0},
                                                 {"screen login another user's", 1},
                                                 {"no screen login", 2}};
    for (const auto& [name, screen] : cases) {
        SCOPED_TRACE(name);
        controller->ChangeToDomainMenuScreen();
        Run();
        const auto [token, key] = LoggedIn("web", "web-pass");
        const auto web = *userManager->ResolveSessionToken(token);
        ASSERT_EQ(loginService->GetSessionId(), web);
        user::SessionId op = 0;
        if (screen != 0) {
            // The operator logs in at the screen, whose menu is then theirs.
            // The login service would refuse a second login: without it
            // watching, hers is registered over the browser's.
            userManager->SetLoginService(nullptr);
            ASSERT_EQ(userManager->OpenLoginSessionWithUsername(&op, "op"), kesto::kNoError);
            ASSERT_EQ(userManager->LogIn(op, "op-pass"), kesto::kNoError);
            userManager->SetLoginService(loginService);
            loginService->RegisterLoginWithSessionId(op);
        }
        if (screen == 2) {
            // She leaves again; the menu shown next holds nobody's login.
            ASSERT_EQ(userManager->LogOut(op), kesto::kNoError);
            Run();
            ASSERT_EQ(loginService->GetSessionId(), 0U);
        }
        // The screen's road to the menu of the login registered now.
        controller->ChangeToDomainStartupWarnings();
        Run();
        controller->ChangeToDomainMenuScreen();
        Run();
        ASSERT_EQ(controller->GetCurrentDomainName(), "MenuScreen");

        const auto answer = Call(Post("/api/user-manager/logout-session", "", Bearer(token)));
        EXPECT_EQ(answer.status, 200) << answer.body;
        Run();
        EXPECT_FALSE(userManager->IsLoggedIn(web));
        if (screen == 1) {
            EXPECT_TRUE(userManager->IsLoggedIn(op));
            EXPECT_EQ(loginService->GetSessionId(), op);
            EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
            ASSERT_EQ(userManager->LogOut(op), kesto::kNoError);
        } else {
            EXPECT_EQ(loginService->GetSessionId(), 0U);
        }
        Run();
    }
}

// A refused user type says which refusal it was, never "Unhandled Error Code".
TEST_F(UserManagerRoutesTest, RefusedUserTypesSayWhy)
{
    const auto [token, key] = LoggedIn("web", "web-pass");
    const std::string engineer = R"({"uniqueUserName":"sven","firstName":"Sven","lastName":"S","type":4,)"
                                 R"("userStatus":1,"allowedModels":2,"pinValidityMonths":6,"properties":{},)";
    const auto added = Call(Post("/api/user-manager/local-user",
                                 engineer + R"("password":")" + Seal(token, key, "sven-pass") + R"("})", Bearer(token)));
    EXPECT_EQ(added.status, 400);
    EXPECT_EQ(added.body, "User of type service engineer cannot be in the local user list");
    EXPECT_FALSE(userManager->DoesUserExist("sven"));

    const auto modified = Put("/api/user-manager/local-user/op",
                              R"({"firstName":"Olga","lastName":"Operator","type":4,"userStatus":1,)"
                              R"("allowedModels":2,"pinValidityMonths":6,"properties":{}})",
                              Bearer(token));
    EXPECT_EQ(modified.status, 400);
    EXPECT_EQ(modified.body, "User of type service engineer cannot be in the local user list");
    EXPECT_EQ(userManager->GetUserFromStores("op")->GetUserType(), kesto::UserType::kOperator);

    const auto token4 = Call(Post("/api/user-manager/create-web-token",
                                  R"({"uniqueUserName":"tom","firstName":"Tom","lastName":"T","type":1,)"
                                  R"("allowedModels":2,"password":")" + Seal(token, key, "tom-pass") + R"("})",
                                  Bearer(token)));
    EXPECT_EQ(token4.status, 400);
    EXPECT_EQ(token4.body, "Tokens can only be created for service engineers");
}

// The desktop configuration as placed for a run lets a user administrator
// write a service engineer's token, and that token logs in: the placed key
// pair belongs together.
TEST_F(UserManagerRoutesTest, TheDesktopConfigurationAllowsServiceEngineerTokens)
{
    const char* source = std::getenv("KORVAN_SOURCE_DIR");
    const std::string script =
        std::string(source != nullptr ? source : KORVAN_BUILT_IN_SOURCE_DIR) + "/scripts/place-desktop-config.sh";
    const std::filesystem::path runDir = dir_.Path() / "run";
    ASSERT_EQ(std::system(("bash '" + script + "' '" + runDir.string() + "' >/dev/null").c_str()), 0);
    kesto::JsonFile placed(nullptr);
    ASSERT_EQ(placed.TryLoadJsonFromFile((runDir / "korvan-app-config.json").string(), false), kesto::kNoError);
    StopInstrument();
    config_["UserManager"] = placed.GetJson()["UserManager"];
    userSection_ = std::make_shared<settings::configuration::UserManager>(config_, "", "UserManager");
    StartInstrument();

    const auto session = LoggedIn("web", "web-pass");
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/enabled-options")).body)["allowServiceEngineerTokenCreation"], true);
    const auto image = MakeKey(session, "svc", "Sven", "Service", "svc-pass");
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(session.first))).status, 200);
    const auto login = LogInWithKey(image, "svc-pass");
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(Parse(login.body)["type"], 4);
}

// Bodies that are null, or lack what the work needs, are the caller's fault.
TEST_F(UserManagerRoutesTest, NullBodiesAndMembersAnswer400)
{
    const auto [token, key] = LoggedIn("web", "web-pass");
    const struct {
        const char* method;
        const char* path;
        const char* body;
        const char* answer;
    } cases[] = {
        {"PUT", "/api/user-manager/local-user/op", "null", "Missing valid body parameter 'user_infos'"},
        {"POST", "/api/user-manager/local-user", "null", "Missing valid body parameter 'user'"},
        {"POST", "/api/user-manager/create-web-token", "null", "Missing valid body parameter 'user_data'"},
        {"POST", "/api/user-manager/update-local-password", "null", "Missing valid body parameter 'password_data'"},
        {"POST", "/api/user-settings/block-user", "null", "Missing valid body parameter 'user'"},
        {"PUT", "/api/user-manager/local-user/op", R"({"firstName":null})", "ErrMsg:Missing member 'firstName'"},
        {"POST", "/api/user-manager/local-user", "{}", "ErrMsg:Missing member 'uniqueUserName'"},
        {"POST", "/api/user-manager/update-local-password", R"({"password":null})",
         "ErrMsg:Missing member 'password'"},
        {"POST", "/api/user-settings/unblock-user", "{}", "ErrMsg:Missing member 'unique_name'"},
    };
    for (const auto& each : cases) {
        const std::string body = each.body;
        const auto answer = Call(std::string(each.method) + " " + each.path +
                                 " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n" + Bearer(token) + "\r\n" + body);
        EXPECT_EQ(answer.status, 400) << each.path << " " << body;
        EXPECT_NE(answer.body.find(each.answer), std::string::npos) << each.path << " " << answer.body;
    }
    // A body declared before the session decides first: null and no header is the body's 400.
    EXPECT_EQ(Call(Post("/api/user-settings/block-user", "null")).status, 400);
    EXPECT_EQ(Call(Post("/api/user-manager/local-user", "null")).status, 401);
}

// Only a logged-in user administrator reads users.
TEST_F(UserManagerRoutesTest, ReadingAUserNeedsTheRight)
{
    userManager->AddUser("sys", "sys-pass", kesto::UserType::kSysAdmin, "Sybil", "Sys");
    const auto [notLoggedIn, key] = Open("other");
    const auto [sys, sysKey] = LoggedIn("sys", "sys-pass");
    for (const auto& token : {notLoggedIn, sys}) {
        const auto read = Call(Get("/api/user-manager/local-user/web", Bearer(token)));
        EXPECT_EQ(read.status, 401);
        EXPECT_EQ(read.body, "User could not be found");
        EXPECT_EQ(Call(Get("/api/user-manager/all-local-users", Bearer(token))).status, 401);
        EXPECT_EQ(Call(Get("/api/user-settings/blocked-users", Bearer(token))).body, R"({"userIds":[]})");
    }
}

// Wrong web passwords block nobody, from however many hosts they come: each
// after the first makes the name's next web login wait, twice as long as the
// one before, and the right password gets in once the wait is over. A login
// during the wait is refused before any password is looked at.
TEST_F(UserManagerRoutesTest, WrongWebPasswordsSlowTheNameInsteadOfBlockingIt)
{
    kesto::Duration now = std::chrono::hours(1);
    userManager->SetMonotonicClock([&now] { return now; });
    const auto [token, key] = Open("web");
    const auto allowed = *userManager->GetRemainingLoginAttempts(*userManager->ResolveSessionToken(token));
    // More failures than block a user at the instrument, and enough for the
    // wait to reach its cap of a minute, each from a host of its own (one host
    // may fail only twice in five minutes).
    const unsigned failures = std::max(allowed + 2, 10U);
    std::atomic<int> hashes{0};
    user::PreparedPasswordHashes::SetHashObserver([&hashes] { ++hashes; });
    std::vector<std::string> hosts;
    for (unsigned i = 0; i <= 2 * failures + 2; ++i) {
        hosts.push_back("127.0.4." + std::to_string(i + 1));
    }
    std::size_t host = 0;
    std::chrono::seconds wait{0};
    for (unsigned i = 0; i < failures; ++i) {
        EXPECT_EQ(LogIn(token, Seal(token, key, "wrong"), hosts[host++].c_str()).body, "Pasword was entered wrong");
        // The first mistake in a row costs nothing, the second a second.
        wait = i == 0 ? std::chrono::seconds(0)
                      : std::min<std::chrono::seconds>(std::chrono::minutes(1),
                                                       std::max(std::chrono::seconds(1), 2 * wait));
        if (wait.count() > 0) {
            const int hashed = hashes;
            const auto early = LogIn(token, Seal(token, key, "web-pass"), hosts[host++].c_str());
            EXPECT_EQ(early.status, 429) << early.body;
            EXPECT_EQ(early.Header("retry-after"), std::to_string(wait.count()));
            EXPECT_EQ(hashes, hashed) << "a login in its wait hashes no password";
            now += wait;
        }
    }
    user::PreparedPasswordHashes::SetHashObserver(nullptr);
    EXPECT_EQ(wait, std::chrono::minutes(1));
    EXPECT_FALSE(userManager->IsUserBlocked("web"));
    EXPECT_EQ(*userManager->GetFailedLoginAttempts(*userManager->ResolveSessionToken(token)), 0u);
    const char* device = hosts[host++].c_str();
    const auto login = LogIn(token, Seal(token, key, "web-pass"), device);
    EXPECT_EQ(login.status, 200) << login.body;
    const auto cookie = DeviceCookie(login);
    ASSERT_FALSE(cookie.empty()) << "a login gives the browser a device token";
    EXPECT_NE(login.Header("set-cookie").find("HttpOnly; SameSite=Strict"), std::string::npos);
    LogOut(token);
    // The browser that holds the token: one mistake costs nothing, again after
    // each login; the strangers' count goes on, also for its address without it.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(LogIn(token, Seal(token, key, "wrong"), device, cookie).status, 400) << round;
        EXPECT_EQ(LogIn(token, Seal(token, key, "web-pass"), device, cookie).status, 200) << round;
        LogOut(token);
    }
    EXPECT_EQ(LogIn(token, Seal(token, key, "wrong"), hosts[host++].c_str()).status, 400);
    const auto waiting = Seal(token, key, "web-pass");
    EXPECT_EQ(LogIn(token, waiting, hosts[host++].c_str()).status, 429);
    EXPECT_EQ(LogIn(token, waiting, device).status, 429) << "an address is no device";
}

// A person's typos cost that person seconds and the others behind the same
// address nothing; one address trying passwords on many names runs out of
// tries for every name it has not logged in as.
TEST_F(UserManagerRoutesTest, TyposCostSecondsAndOnlyTheirOwnName)
{
    kesto::Duration now = std::chrono::hours(1);
    userManager->SetMonotonicClock([&now] { return now; });
    const char* office = "127.0.7.1";
    const auto [token, key] = Open("web", office);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(LogIn(token, Seal(token, key, "typo"), office).status, 400);
    }
    const auto sealed = Seal(token, key, "web-pass");
    const auto early = LogIn(token, sealed, office);
    EXPECT_EQ(early.status, 429) << early.body;
    EXPECT_EQ(early.Header("retry-after"), "1");
    // Another user of the same address, at once; then the typist, a second later.
    const auto [other, otherKey] = Open("other", office);
    EXPECT_EQ(LogIn(other, Seal(other, otherKey, "other-pass"), office).status, 200);
    LogOut(other);
    now += std::chrono::seconds(1);
    EXPECT_EQ(LogIn(token, sealed, office).status, 200);
    LogOut(token);

    // One address, one password on name after name: ten wrong ones, then it
    // waits for every name it has never logged in as, a right password too.
    userManager->AddUser("sys", "sys-pass", kesto::UserType::kSysAdmin, "Sybil", "Sys");
    const char* sprayer = "127.0.7.2";
    const auto [own, ownKey] = Open("sys", sprayer);
    const auto ownLogin = LogIn(own, Seal(own, ownKey, "sys-pass"), sprayer);
    EXPECT_EQ(ownLogin.status, 200);
    LogOut(own);
    std::vector<std::pair<std::string, std::string>> targets;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "guessed" + std::to_string(i);
        userManager->AddUser(name, name + "-pass", kesto::UserType::kSysAdmin, "Gus", "Guessed");
        targets.push_back(Open(name, "127.0.7.3"));
        targets.push_back(Open(name, "127.0.7.3"));
    }
    for (const auto& [name, nameKey] : targets) {
        EXPECT_EQ(LogIn(name, Seal(name, nameKey, "guess"), sprayer).status, 400);
    }
    userManager->AddUser("fresh", "fresh-pass", kesto::UserType::kSysAdmin, "Fred", "Fresh");
    const auto [fresh, freshKey] = Open("fresh", office);
    const auto freshSealed = Seal(fresh, freshKey, "fresh-pass");
    const auto out = LogIn(fresh, freshSealed, sprayer);
    EXPECT_EQ(out.status, 429) << out.body;
    EXPECT_EQ(out.Header("retry-after"), "60");
    EXPECT_EQ(LogIn(fresh, freshSealed, office).status, 200) << "another address goes on";
    LogOut(fresh);
    EXPECT_EQ(LogIn(own, Seal(own, ownKey, "sys-pass"), sprayer, DeviceCookie(ownLogin)).status, 200)
        << "a name it logged in as before";
    EXPECT_FALSE(userManager->IsUserBlocked("web"));
    EXPECT_FALSE(userManager->IsUserBlocked("other"));
}

// Forty addresses guessing one administrator's name, each once a minute: all
// of them together reach the password check about once a minute, and the
// administrator, from a browser that logged in as that name before, gets in
// at the first try while it goes on.
TEST_F(UserManagerRoutesTest, ManyAddressesGuessingANameNeitherGetOnNorKeepItsOwnerOut)
{
    kesto::Duration now = std::chrono::hours(1);
    userManager->SetMonotonicClock([&now] { return now; });
    const char* device = "127.0.8.1";
    const auto [owner, ownerKey] = Open("web", device);
    const auto first = LogIn(owner, Seal(owner, ownerKey, "web-pass"), device);
    EXPECT_EQ(first.status, 200);
    const auto cookie = DeviceCookie(first);
    LogOut(owner);

    // Sessions are bearer tokens: the guessers share a few (the instrument
    // keeps only so many without a login), each guess from its own address.
    struct Shared {
        std::pair<std::string, std::string> session;
        std::string pending;  // a sealed guess the server has not looked at yet
    };
    std::vector<Shared> shared;
    for (int i = 0; i < 8; ++i) {
        shared.push_back({Open("web", ("127.0.9." + std::to_string(100 + i)).c_str()), ""});
    }
    constexpr int kGuessers = 40;
    constexpr int kMinutes = 10;
    constexpr int kStepsPerMinute = 4;
    std::vector<int> checkedPerMinute(kMinutes, 0);
    int refused = 0;
    for (int step = 0; step < kMinutes * kStepsPerMinute; ++step) {
        // Each address once a minute, a quarter of them every fifteen seconds.
        for (int i = step % kStepsPerMinute; i < kGuessers; i += kStepsPerMinute) {
            const auto address = "127.0.9." + std::to_string(i + 1);
            auto& use = shared[i % shared.size()];
            const auto& [token, key] = use.session;
            if (use.pending.empty()) {
                use.pending = Seal(token, key, "guess-" + std::to_string(step));
            }
            const auto answer = LogIn(token, use.pending, address.c_str());
            if (answer.status == 429) {
                ++refused;
                continue;
            }
            EXPECT_EQ(answer.status, 400) << answer.body;
            ++checkedPerMinute[step / kStepsPerMinute];
            use.pending.clear();
        }
        if (step == kMinutes * kStepsPerMinute / 2) {
            const auto in = LogIn(owner, Seal(owner, ownerKey, "web-pass"), device, cookie);
            EXPECT_EQ(in.status, 200) << in.body;
            LogOut(owner);
        }
        now += std::chrono::seconds(60 / kStepsPerMinute);
    }
    // The first minute holds the short waits of a person's typos.
    EXPECT_LE(checkedPerMinute[0], 7);
    for (int minute = 1; minute < kMinutes; ++minute) {
        EXPECT_LE(checkedPerMinute[minute], 2) << "minute " << minute;
    }
    EXPECT_GT(refused, 300);
    EXPECT_FALSE(userManager->IsUserBlocked("web"));
}

// A page that asks a new nonce for each try while the name must wait: each
// try is refused 429 before its password is opened, and its nonce never
// comes back; the right password after the wait is still taken as right.
TEST_F(UserManagerRoutesTest, TheRightPasswordAfterTenWaitsIsTaken)
{
    kesto::Duration now = std::chrono::hours(1);
    userManager->SetMonotonicClock([&now] { return now; });
    const auto [token, key] = Open("web");
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(LogIn(token, Seal(token, key, "typo")).status, 400) << i;
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(LogIn(token, Seal(token, key, "web-pass")).status, 429) << i;
    }
    now += std::chrono::minutes(2);
    const auto in = LogIn(token, Seal(token, key, "web-pass"));
    EXPECT_EQ(in.status, 200) << in.body;
}

// The device token outlives a restart, where nothing of the waits is kept:
// while strangers guess the name, the owner's browser is in at its first try;
// a new device waits with the strangers.
TEST_F(UserManagerRoutesTest, ADeviceThatLoggedInBeforeIsKnownAfterARestart)
{
    const auto [owner, ownerKey] = Open("web", "127.0.8.1");
    const auto first = LogIn(owner, Seal(owner, ownerKey, "web-pass"), "127.0.8.1");
    ASSERT_EQ(first.status, 200) << first.body;
    const auto cookie = DeviceCookie(first);
    LogOut(owner);
    StopInstrument();
    StartInstrument();
    kesto::Duration now = std::chrono::hours(1);
    userManager->SetMonotonicClock([&now] { return now; });

    const auto [guess, guessKey] = Open("web", "127.0.8.2");
    for (int i = 0; i < 8; ++i) {
        const auto address = "127.0.8." + std::to_string(10 + i);
        now += std::chrono::minutes(i == 0 ? 0 : 1);
        EXPECT_EQ(LogIn(guess, Seal(guess, guessKey, "guess"), address.c_str()).status, 400) << i;
    }
    const auto [again, againKey] = Open("web", "127.0.8.3");
    EXPECT_EQ(LogIn(again, Seal(again, againKey, "web-pass"), "127.0.8.3").status, 429) << "a new device waits";
    const auto in = LogIn(again, Seal(again, againKey, "web-pass"), "127.0.8.3", cookie);
    EXPECT_EQ(in.status, 200) << in.body;
    // A token of another name, or one the instrument did not sign, is no device of this name.
    LogOut(again);
    const auto [stranger, strangerKey] = Open("web", "127.0.8.4");
    const auto otherName = user::DeviceTokens::CookieName("other") + cookie.substr(cookie.find('='));
    EXPECT_EQ(LogIn(stranger, Seal(stranger, strangerKey, "web-pass"), "127.0.8.4", otherName).status, 429);
    const user::DeviceTokens foreign(user::DeviceTokens::RandomKey());
    const auto forgedCookie = foreign.IssueCookie("web", std::time(nullptr)).value_or("");
    const auto forged = forgedCookie.substr(0, forgedCookie.find(';'));
    EXPECT_EQ(LogIn(stranger, Seal(stranger, strangerKey, "web-pass"), "127.0.8.4", forged).status, 429);
}

// One host opening sessions by name is slowed down to a trickle (429) before
// it fills the audit trail; other hosts go on as before, a user's pending
// session is never taken over by a newer open of the same name, and only a
// wrong password costs a wait.
TEST_F(UserManagerRoutesTest, OneHostOpensSessionsAndFailsLoginsOnlySoOften)
{
    const auto [own, ownKey] = Open("web");
    const auto rowsBefore = audit->Entries().size();
    const std::string open = Post("/api/user-manager/open-login-session-with-username", R"({"username":"web"})");
    // The refusal log's minute is the limiter's clock's, held still here.
    const kesto::Duration now = userManager->GetMonotonicNow();
    userManager->SetMonotonicClock([now] { return now; });
    kesto::testing::LogCapture log;
    int opened = 0;
    HttpAnswer refused;
    for (int i = 0; i < 30; ++i) {
        const auto answer = Call(open, "127.0.0.2");
        opened += answer.status == 200 ? 1 : 0;
        if (answer.status != 200) {
            refused = answer;
        }
    }
    EXPECT_EQ(opened, 10);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "Too many login sessions opened. Try again later");
    EXPECT_EQ(audit->Entries().size(), rowsBefore + 10) << "refused opens write nothing";
    EXPECT_EQ(log.Count("Refused to open a login session"), 1) << "twenty refusals, one line";
    // A refused open is answered on the network thread: it takes no place at the main loop.
    auto early = std::async(std::launch::async,
                            [port = server_->GetPort(), open] { return Exchange(port, open, "127.0.0.2"); });
    ASSERT_EQ(early.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "answered without the loop";
    EXPECT_EQ(early.get().status, 429);
    EXPECT_EQ(Call(open, "127.0.0.3").status, 200) << "another host opens as before";

    // Only a wrong password counts for the host: one sent unsealed, or a right
    // one refused while another user is logged in, guessed nothing.
    userManager->AddUser("busy", "busy-pass", kesto::UserType::kSysAdmin, "Bea", "Busy");
    const auto [busy, busyKey] = LoggedIn("busy", "busy-pass");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LogIn(own, "not-sealed", "127.0.0.5").body, "Pasword was entered wrong");
        EXPECT_EQ(LogIn(own, Seal(own, ownKey, "web-pass"), "127.0.0.5").body,
                  "Login is not allowed in the current state of the instrument");
    }
    ASSERT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(busy))).status, 200);
    EXPECT_EQ(LogIn(own, Seal(own, ownKey, "web-pass"), "127.0.0.5").status, 200);

}

// The own password change: the current password is checked, the new one takes
// effect, and the audit trail records it.
TEST_F(UserManagerRoutesTest, AUserChangesTheOwnPassword)
{
    const auto [token, key] = LoggedIn("web", "web-pass");
    const auto wrong = Call(Post("/api/user-manager/update-local-password",
                                 R"({"password":")" + Seal(token, key, "nope\nnew-pass") + R"("})", Bearer(token)));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, "Pasword was entered wrong");
    const auto changed = Call(Post("/api/user-manager/update-local-password",
                                   R"({"password":")" + Seal(token, key, "web-pass\nnew-pass") + R"("})",
                                   Bearer(token)));
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(userManager->IsPasswordCorrect("web", "new-pass"));
    const auto messages = AuditMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "User changed password"), messages.end());
}

// A token made for the browser opens a session of its own and logs in with its password.
TEST_F(UserManagerRoutesTest, ATokenImageOpensASession)
{
    const auto admin = LoggedIn("web", "web-pass");
    const auto image = MakeKey(admin, "tina", "Tina", "Token", "tina-pass");
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(admin.first))).status, 200);

    const auto opened = Call(Post("/api/user-manager/open-login-session-with-token",
                                  std::string(image.begin(), image.end()),
                                  "Content-Type: application/octet-stream\r\n"));
    ASSERT_EQ(opened.status, 200) << opened.body;
    const auto session = Parse(opened.body);
    EXPECT_EQ(session["password_is_missing"], false);
    const auto token = session["loginSessionId"].asString();
    const auto login = LogIn(token, Seal(token, session["public_key"].asString(), "tina-pass"));
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(Parse(login.body)["uniqueUserName"], "tina");
    EXPECT_EQ(Parse(login.body)["userState"], 1);

    EXPECT_EQ(Call(Post("/api/user-manager/open-login-session-with-token", "garbage")).status, 400);
}

// A user key's record is the key itself, which nothing here changes: a block
// of its user is refused with the way a key's access ends, never answered OK
// while the key goes on logging in.
TEST_F(UserManagerRoutesTest, ABlockOfAUserKeysUserIsRefusedWithHowItsAccessEnds)
{
    const auto session = LoggedIn("web", "web-pass");
    const auto& admin = session.first;
    const auto image = MakeKey(session, "sven", "Sven", "Service", "sven-pass");
    ASSERT_FALSE(image.empty());
    audit->Clear();
    const auto block = Call(Post("/api/user-settings/block-user", R"({"unique_name":"sven"})", Bearer(admin)));
    EXPECT_EQ(block.status, 400);
    EXPECT_EQ(block.body, kesto::GetWebErrorMessage(user::UserManager::kUserKeyNotBlockable));
    EXPECT_THAT(block.body, ::testing::HasSubstr("service key is replaced"));
    EXPECT_THAT(AuditMessages(), ::testing::Not(::testing::Contains("User got blocked")));
    EXPECT_THAT(Call(Get("/api/user-settings/blocked-users", Bearer(admin))).body,
                ::testing::Not(::testing::HasSubstr("sven")));
    // A local user's block is still taken.
    EXPECT_EQ(Call(Post("/api/user-settings/block-user", R"({"unique_name":"op"})", Bearer(admin))).body, "OK");
    LogOut(admin);
    // The key was not blocked, as its answer said: it logs in.
    EXPECT_EQ(LogInWithKey(image, "sven-pass").status, 200);
}

// A name a user key has had here stays the key's: the instrument forgets the
// key's user when its login ends and at a restart, but a local user still
// cannot take the name, a block of it answers how a key's access ends, and an
// unblock that unblocks nothing says so and writes no row.
TEST_F(UserManagerRoutesTest, AKeysNameStaysTheKeysAcrossARestartAndAnUnblockOfNothingSaysSo)
{
    {
        const auto admin = LoggedIn("web", "web-pass");
        ASSERT_FALSE(MakeKey(admin, "sven", "Sven", "Service", "sven-pass").empty());
        LogOut(admin.first);
    }
    StopInstrument();
    StartInstrument();
    const auto admin = LoggedIn("web", "web-pass");
    audit->Clear();
    const auto blockText = kesto::GetWebErrorMessage(user::UserManager::kUserKeyNotBlockable);

    const std::string operatorSven = R"({"uniqueUserName":"sven","firstName":"Sven","lastName":"Local","type":1,)"
                                     R"("userStatus":1,"allowedModels":3,"pinValidityMonths":6,"password":")" +
                                     Seal(admin.first, admin.second, "Local-pass-2026") + R"("})";
    const auto added = Call(Post("/api/user-manager/local-user", operatorSven, Bearer(admin.first)));
    EXPECT_EQ(added.status, 400);
    EXPECT_EQ(added.body, "A user key has used this name: a local user cannot take it");
    EXPECT_FALSE(userManager->DoesUserExist("sven"));

    const auto block = Call(Post("/api/user-settings/block-user", R"({"unique_name":"sven"})", Bearer(admin.first)));
    EXPECT_EQ(block.status, 400);
    EXPECT_EQ(block.body, blockText) << "the key's user is not logged in, and is a key's all the same";
    const auto unblockKey =
        Call(Post("/api/user-settings/unblock-user", R"({"unique_name":"sven"})", Bearer(admin.first)));
    EXPECT_EQ(unblockKey.status, 400);
    EXPECT_EQ(unblockKey.body, blockText);

    // A local user who is not blocked: nothing to unblock, and no row says otherwise.
    const auto unblock = Call(Post("/api/user-settings/unblock-user", R"({"unique_name":"op"})", Bearer(admin.first)));
    EXPECT_EQ(unblock.status, 400);
    EXPECT_EQ(unblock.body, "The user is not blocked: nothing was unblocked");
    EXPECT_THAT(AuditMessages(), ::testing::Not(::testing::Contains("User got reactivated")));
    EXPECT_THAT(AuditMessages(), ::testing::Not(::testing::Contains("User got blocked")));
    // A blocked one is unblocked, with its row.
    ASSERT_EQ(Call(Post("/api/user-settings/block-user", R"({"unique_name":"op"})", Bearer(admin.first))).body, "OK");
    EXPECT_EQ(Call(Post("/api/user-settings/unblock-user", R"({"unique_name":"op"})", Bearer(admin.first))).body,
              "OK");
    EXPECT_THAT(AuditMessages(), ::testing::Contains("User got reactivated"));
}

// The names user keys have had, kept in a file that cannot be read: any name
// may be a key's, so no local user takes one, and the file is left as found
// for someone to mend rather than written anew without the names it held.
TEST_F(UserManagerRoutesTest, UnreadableNamesOfUserKeysGiveNoNameToALocalUser)
{
    StopInstrument();
    for (const std::filesystem::path place : {std::filesystem::path(dir_ / "config"), std::filesystem::path(dir_.Path())}) {
        std::ofstream(place / "user-key-names.json") << R"(["sven", )";
    }
    StartInstrument();
    const auto admin = LoggedIn("web", "web-pass");
    const std::string anna = R"({"uniqueUserName":"anna","firstName":"Anna","lastName":"Local","type":1,)"
                             R"("userStatus":1,"allowedModels":3,"pinValidityMonths":6,"password":")" +
                             Seal(admin.first, admin.second, "Local-pass-2026") + R"("})";
    EXPECT_EQ(Call(Post("/api/user-manager/local-user", anna, Bearer(admin.first))).status, 400);
    EXPECT_FALSE(userManager->DoesUserExist("anna"));
    for (const std::filesystem::path place : {std::filesystem::path(dir_ / "config"), std::filesystem::path(dir_.Path())}) {
        EXPECT_EQ(kesto::ReadFileToString((place / "user-key-names.json").string()).value_or(""), R"(["sven", )");
    }
}

// Without users only the userless session holds the userless rights, and the
// first administrators' passwords arrive sealed like every other secret.
TEST_F(UserManagerRoutesTest, UserlessModeSetsUpASiteThroughTheUserlessSession)
{
    userManager->SetUserManagementMode(user::UserManagementMode::kUserless, true, false);
    const auto userless = Call(Get("/api/user-manager/userless-session"));
    ASSERT_EQ(userless.status, 200);
    const auto json = Parse(userless.body);
    const auto token = json["loginSessionId"].asString();
    const auto key = json["public_key"].asString();
    EXPECT_EQ(json["password_is_missing"], false);
    const auto state = Parse(Call(Get("/api/user-manager/user-state", Bearer(token))).body);
    EXPECT_EQ(state["userState"], 2);
    EXPECT_EQ(state["type"], 5);
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/user-management-mode", Bearer(token))).body)["status"], 0);

    auto site = [&](const std::string& sa, const std::string& ua1, const std::string& ua2) {
        auto user = [](const char* name, const std::string& password) {
            return std::string(R"({"uniqueUserName":")") + name + R"(","firstName":")" + name +
                   R"(","lastName":"Site","pinValidityMonths":0,"password":")" + password + R"("})";
        };
        return R"({"systemAdministrator":)" + user("sa", sa) + R"(,"userAdministrator1":)" + user("ua1", ua1) +
               R"(,"userAdministrator2":)" + user("ua2", ua2) + "}";
    };
    // A token that names no session has no right at all.
    const std::string stranger = "0123456789abcdef0123456789abcdef";
    const auto refused = Call(Post("/api/user-manager/initialize-new-site",
                                   site(Seal(token, key, "sa-pass"), Seal(token, key, "ua1-pass"),
                                        Seal(token, key, "ua2-pass")),
                                   Bearer(stranger)));
    EXPECT_GE(refused.status, 400);
    EXPECT_GE(Call(Get("/api/user-manager/user-management-mode", Bearer(stranger))).status, 400);
    // An older browser sending plain passwords sets nothing up.
    const auto plain = Call(Post("/api/user-manager/initialize-new-site", site("sa-pass", "ua1-pass", "ua2-pass"),
                                 Bearer(token)));
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "User data is invalid");
    EXPECT_EQ(userManager->GetUserManagementMode(), user::UserManagementMode::kUserless);

    const auto made = Call(Post("/api/user-manager/initialize-new-site",
                                site(Seal(token, key, "sa-pass"), Seal(token, key, "ua1-pass"),
                                     Seal(token, key, "ua2-pass")),
                                Bearer(token)));
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(userManager->GetUserManagementMode(), user::UserManagementMode::kUserManagementEnabled);
    EXPECT_TRUE(userManager->IsPasswordCorrect("ua1", "ua1-pass"));
    const auto messages = AuditMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "New user group was set up"), messages.end());
    // The userless session is gone with the mode; the new administrator logs in.
    EXPECT_EQ(Call(Get("/api/user-manager/userless-session")).status, 400);
    const auto [admin, adminKey] = LoggedIn("ua1", "ua1-pass");
    EXPECT_EQ(Parse(Call(Get("/api/user-manager/user-state", Bearer(admin))).body)["userState"], 1);
}

// A directory that takes connections and never answers, watched from a thread
// of its own: the loop's turns when the first connection came and when the
// last one was closed.
class WatchedSilentDirectory {
public:
    explicit WatchedSilentDirectory(const std::atomic<int>& turns) : turns_(turns)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~WatchedSilentDirectory()
    {
        stop_ = true;
        thread_.join();
    }
    WatchedSilentDirectory(const WatchedSilentDirectory&) = delete;
    WatchedSilentDirectory& operator=(const WatchedSilentDirectory&) = delete;
    int Port() const { return listener_.Port(); }
    // Forgets the connections seen (none may be open).
    void Reset()
    {
        accepted_ = -1;
        closed_ = -1;
    }
    int AcceptedAt() const { return accepted_; }
    int ClosedAt() const { return closed_; }

private:
    void Run()
    {
        std::vector<int> open;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_.Fd(), POLLIN, 0}};
            for (const int connection : open) {
                fds.push_back({connection, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                if (const int connection = accept(listener_.Fd(), nullptr, nullptr); connection >= 0) {
                    if (accepted_ < 0) {
                        accepted_ = turns_.load();
                    }
                    open.push_back(connection);
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                char buffer[4096];
                if (fds[i].revents != 0 && read(fds[i].fd, buffer, sizeof buffer) <= 0) {
                    close(fds[i].fd);
                    open.erase(std::find(open.begin(), open.end(), fds[i].fd));
                    closed_ = turns_.load();
                }
            }
        }
        for (const int connection : open) {
            close(connection);
        }
    }

    const std::atomic<int>& turns_;
    kesto::testing::SilentDirectory listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{-1};
    std::atomic<int> closed_{-1};
    std::thread thread_;
};

// A browser's login by a name that only the directory could know: the server
// is asked off the loop, so one that never answers holds nothing, and the
// answers stay those of the directory.
TEST_F(UserManagerRoutesTest, ASilentDirectoryNeverHoldsTheLoopWhileABrowserOpensASessionByName)
{
    // The fixture's loop keeps virtual time: turns are counted in real time on the same context.
    const auto realLoop = std::make_shared<kesto::glib::Mainloop>();
    std::atomic<int> turns{0};
    auto tick = realLoop->CreateTimerTask(
        [&turns] {
            ++turns;
            return true;
        },
        std::chrono::milliseconds(5));
    WatchedSilentDirectory silent(turns);
    kesto::testing::Slapd server;
    ASSERT_TRUE(server.IsRunning());
    auto* repository = settings->GetSettingsRepository().get();
    repository->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory")
        ->SetValue(kesto::SecretActiveDirectory{"tech-pass"});
    auto* directory = repository->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory");
    auto settings = kesto::PublicActiveDirectory(
        true, "127.0.0.1", server.LdapsPort(), "simple", true, kesto::testing::Slapd::kTechnicalDn, "tech",
        kesto::testing::Slapd::kBase, "(&(objectClass=inetOrgPerson)(sAMAccountName=[USERNAME]))", "ca.pem",
        kesto::EncodeBase64(server.CaPem()));
    directory->SetValue(settings);
    userManager->UpdateActiveDirectorySettings();
    ASSERT_TRUE(userManager->GetActiveDirectoryUserStore());
    const auto open = [this](const std::string& name) {
        return Call(Post("/api/user-manager/open-login-session-with-username", R"({"username":")" + name + R"("})"));
    };
    // The directory knows the name under any spelling: an operator, refused in a browser.
    Run();
    const auto rows = audit->Entries().size();
    auto answer = open("JDOE");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Operators are not allowed to login by web UI");
    answer = open("nobody");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, kesto::GetWebErrorMessage(user::UserManager::kUserNotFound));
    for (std::size_t i = rows; i < audit->Entries().size(); ++i) {
        ADD_FAILURE() << audit->Entries()[i].message;
    }

    settings.Port = silent.Port();
    directory->SetValue(settings);
    userManager->UpdateActiveDirectorySettings();
    userManager->GetActiveDirectoryAccess()->SetTimeout(std::chrono::seconds(1));
    answer = open("jdoe");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, kesto::GetWebErrorMessage(user::UserManager::kUserNotFound));
    ASSERT_TRUE(kesto::testing::RunUntil([&silent] { return silent.ClosedAt() >= 0; }, std::chrono::seconds(30)));
    // Counted in turns of the loop, not timed: a loop that waited on the
    // directory would have made none while the directory held the question.
    EXPECT_GE(silent.ClosedAt() - silent.AcceptedAt(), 2)
        << "the loop went on while the directory was asked";

    // Names the instrument knows itself are answered without the directory.
    EXPECT_EQ(open("op").body, "Operators are not allowed to login by web UI");
    const auto [token, key] = LoggedIn("web", "web-pass");

    // A user administrator's new name is looked up in the directory the same way.
    silent.Reset();
    const auto created = Call(Post("/api/user-manager/local-user",
                                   R"({"uniqueUserName":"newbie","firstName":"N","lastName":"B","type":2,)"
                                   R"("userStatus":1,"allowedModels":1,"pinValidityMonths":0,"password":")" +
                                       Seal(token, key, "newbie-pass") + R"("})",
                                   Bearer(token)));
    EXPECT_EQ(created.body, "OK");
    EXPECT_TRUE(userManager->IsPasswordCorrect("newbie", "newbie-pass"));
    ASSERT_TRUE(kesto::testing::RunUntil([&silent] { return silent.ClosedAt() >= 0; }, std::chrono::seconds(30)));
    EXPECT_GE(silent.ClosedAt() - silent.AcceptedAt(), 2) << "the loop went on while the directory was asked";
}

// Password hashes take a large part of a second each: the routes that check or
// set a password have them computed off the main loop (here the test's
// thread), and the outcomes stay those of the hash itself.
TEST_F(UserManagerRoutesTest, NoPasswordHashRunsOnTheMainLoop)
{
    const auto loopThread = std::this_thread::get_id();
    std::mutex mutex;
    int onLoop = 0;
    int offLoop = 0;
    user::PreparedPasswordHashes::SetHashObserver([&] {
        const std::lock_guard<std::mutex> lock(mutex);
        ++(std::this_thread::get_id() == loopThread ? onLoop : offLoop);
    });
    auto [token, key] = Open("web");
    EXPECT_EQ(LogIn(token, Seal(token, key, "wrong-pass")).status, 400);
    EXPECT_EQ(LogIn(token, Seal(token, key, "web-pass")).status, 200);
    const auto created = Call(Post("/api/user-manager/local-user",
                                   R"({"uniqueUserName":"lab","firstName":"L","lastName":"Lab","type":1,)"
                                   R"("userStatus":1,"allowedModels":3,"pinValidityMonths":0,"password":")" +
                                       Seal(token, key, "lab-pass-1") + R"("})",
                                   Bearer(token)));
    EXPECT_EQ(created.status, 200) << created.body;
    const auto changed = Call(Post("/api/user-manager/update-local-password",
                                   R"({"password":")" + Seal(token, key, "web-pass\nnew-pass") + R"("})",
                                   Bearer(token)));
    EXPECT_EQ(changed.status, 200) << changed.body;
    user::PreparedPasswordHashes::SetHashObserver(nullptr);
    EXPECT_EQ(onLoop, 0);
    EXPECT_GE(offLoop, 4);
    // What was stored from hashes made ahead is what the records compute.
    EXPECT_TRUE(userManager->IsPasswordCorrect("lab", "lab-pass-1"));
    EXPECT_TRUE(userManager->IsPasswordCorrect("web", "new-pass"));
    EXPECT_EQ(userManager->GetLocalUserStore()->GetFailedLoginAttempts("web"), 0u);
}

// The project's command-line client against the real server: the device
// cookie a login gives is kept per instrument (host and port) and user name,
// so a command on a second instrument neither replaces nor overwrites the
// first one's token; a cookie file that is no jar is named on one line and
// the command goes on without it.
TEST_F(UserManagerRoutesTest, TheClientKeepsItsDeviceCookiesPerInstrument)
{
    if (std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the client needs python3-nacl";
    }
    // The second instrument: another server on a port of its own.
    WebServer second(section_.get(), sync_);
    second.Start(nullptr);
    ASSERT_NE(second.GetPort(), 0);
    const std::string jar = (dir_.Path() / "cookies.json").string();
    // One command as user "web"; its exit status and what it printed.
    const auto client = [&](std::uint16_t port) {
        auto result = RunWebClient(port, "KORVAN_PASSWORD_WEB=web-pass",
                                   "-u web --cookies '" + jar + "' get /api/user-manager/user-state");
        // The client logged out: the instrument is back in its menu for the next one.
        controller->ChangeToDomainMenuScreen();
        Run();
        return result;
    };
    const auto cookieOf = [&](std::uint16_t port) {
        Json::Value document;
        Json::Reader().parse(kesto::ReadFileToString(jar).value_or(""), document);
        return document["instruments"]["127.0.0.1:" + std::to_string(port)][user::DeviceTokens::CookieName("web")][0]
            .asString();
    };

    auto [status, output] = client(server_->GetPort());
    ASSERT_EQ(status, 0) << output;
    const std::string first = cookieOf(server_->GetPort());
    ASSERT_FALSE(first.empty()) << kesto::ReadFileToString(jar).value_or("");
    std::tie(status, output) = client(second.GetPort());
    ASSERT_EQ(status, 0) << output;
    EXPECT_FALSE(cookieOf(second.GetPort()).empty());
    EXPECT_NE(cookieOf(second.GetPort()), first);
    EXPECT_EQ(cookieOf(server_->GetPort()), first) << "the second instrument's login replaced the first one's token";

    for (const std::string damaged : {R"({"instruments": {)", "[1, 2]"}) {
        SCOPED_TRACE(damaged);
        kesto::WriteToFile(jar, damaged);
        std::tie(status, output) = client(server_->GetPort());
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
        const std::string line = "the cookie file " + jar + " is not readable";
        EXPECT_NE(output.find(line), std::string::npos) << output;
        EXPECT_EQ(output.find(line), output.rfind(line)) << "named once: " << output;
        EXPECT_FALSE(cookieOf(server_->GetPort()).empty()) << "the command's own cookie is kept in a sound jar";
    }
    second.Stop();
}

// A site road the instrument refuses (a join with an export no trusted key
// signed, a new site that names one administrator twice) leaves it as it was:
// the client's login ends with the command, the site and its users stay, and
// the next web login is taken.
TEST_F(UserManagerRoutesTest, ARefusedSiteRoadLeavesTheInstrumentAsItWas)
{
    if (std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the client needs python3-nacl";
    }
    ASSERT_EQ(userManager->AddUser("sa", "sa-pass", kesto::UserType::kSysAdmin, "Sam", "Site"), 0);
    controller->ChangeToDomainMenuScreen();
    Run();
    // The server again with a directory for uploads: the join's work itself refuses the export.
    server_->Stop();
    std::filesystem::create_directories(dir_ / "uploads");
    server_ = std::make_unique<WebServer>(section_.get(), sync_);
    server_->Start(std::make_shared<FileLocator>(FileLocator::Paths{dir_ / "config", dir_ / "uploads", ""}));
    const std::string site = userManager->GetSiteId();
    const std::string unsigned_ = (dir_.Path() / "not-signed.zip").string();
    kesto::WriteToFile(unsigned_, "PK\x05\x06" + std::string(18, '\0'));
    struct Road {
        const char* what;
        std::string environment;
        std::string arguments;
    };
    const Road roads[] = {
        {"join", "KORVAN_PASSWORD_SA=sa-pass", "-u sa join '" + unsigned_ + "'"},
        {"new site", "KORVAN_PASSWORD_SA=sa-pass KORVAN_PASSWORD_SA2=Sa2-pass-1 KORVAN_PASSWORD_UA3=Ua3-pass-1",
         "-u sa new-site sa2 ua3 ua3"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        const auto [status, output] = RunWebClient(server_->GetPort(), road.environment, road.arguments);
        EXPECT_NE(status, 0) << output;
        EXPECT_EQ(output.find("Cannot store the upload"), std::string::npos) << output;
        Run();
        EXPECT_FALSE(userManager->IsAnyUserLoggedIn()) << output;
        EXPECT_EQ(userManager->GetUserManagementMode(), user::UserManagementMode::kUserManagementEnabled);
        EXPECT_EQ(userManager->GetSiteId(), site);
        for (const char* name : {"sa", "web", "op", "other"}) {
            EXPECT_TRUE(userManager->GetUserFromStores(name)) << name;
        }
        EXPECT_FALSE(userManager->GetUserFromStores("sa2"));
        const auto [next, said] =
            RunWebClient(server_->GetPort(), "KORVAN_PASSWORD_WEB=web-pass", "-u web get /api/user-manager/user-state");
        EXPECT_EQ(next, 0) << said;
        EXPECT_FALSE(userManager->IsAnyUserLoggedIn()) << said;
        controller->ChangeToDomainMenuScreen();
        Run();
    }
}

}  // namespace
}  // namespace korvan::web
