#include "korvan-logic/user/UserManager.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <vector>

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "user/SealTestSupport.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/LoginSession.h"
#include "UserRoomsTestSupport.h"
#include "UserTestSupport.h"

namespace korvan::user {
namespace {

using kesto::UserType;

// A directory that accepts any password for any name (the worst store that
// could sit behind the local list).
class AcceptingStore : public testing::StubUserStore {
public:
    bool DoesUserExist(const std::string&) override { return true; }
    bool IsPasswordCorrect(const std::string&, const std::string&) override
    {
        ++asked;
        return true;
    }
    bool IsUserOfType(const std::string&, const kesto::UserType&) override { return true; }
    bool IsUserOfType(const std::string&, const std::set<kesto::UserType>&) override { return true; }
    int asked = 0;
};

class UserManagerTest : public testing::UserFixture {
protected:
    void SetUp() override
    {
        UserFixture::SetUp();
        configurationDocument["UserManager"] = Json::objectValue;
        report = std::make_shared<report::ReportStore>(dir / "korvan-report.sqlite", [] { return Now(); });
        Start();
    }
    void Start()
    {
        users = std::make_shared<UserManager>(
            nullptr, OpenListFile(), nullptr, report, nullptr, Repository(),
            std::make_shared<settings::configuration::UserManager>(configurationDocument, "", "UserManager"),
            mainloop);
        users->SetMonotonicClock([this] { return monotonic; });
        users->Initialize(nullptr);
        users->SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
        users->SetLoginService(loginService);
        report->SetUserSources(loginService, users);
    }
    SessionId OpenWeb(const std::string& name)
    {
        SessionId session = 0;
        EXPECT_EQ(users->OpenLoginSession(&session, name), kesto::kNoError);
        return session;
    }
    // What a browser sends: the session's nonce followed by the secret, sealed
    // to the session's public key.
    std::string Seal(SessionId session, const std::string& secret)
    {
        const auto nonce = users->GetNonce(session);
        const auto key = users->GetSessionPublicKey(session);
        EXPECT_TRUE(nonce && key);
        return korvan::testing::SealedTo(*key, *nonce + secret);
    }
    // Codes read back as their labelled messages.
    int AuditCount(const std::string& message)
    {
        const bool code = !message.empty() && (message[0] == '-' || std::isdigit(static_cast<unsigned char>(message[0])));
        const std::string shown =
            code ? kesto::GetErrorCodeLabelAndMessage(static_cast<kesto::ErrorCode>(std::stoi(message))) : message;
        int count = 0;
        for (const auto& entry : report->GetEntries()) {
            count += entry.message == shown ? 1 : 0;
        }
        return count;
    }

    Json::Value configurationDocument;
    kesto::Duration monotonic{};
    std::shared_ptr<report::ReportStore> report;
    std::shared_ptr<LoginService> loginService = std::make_shared<LoginService>();
    std::shared_ptr<UserManager> users;
};

TEST_F(UserManagerTest, BrowserLogsInWithASealedPasswordOnce)
{
    ASSERT_EQ(users->AddUser("ua", "secret", UserType::kUserAdmin, "Uma", "Admin"), 0);
    const SessionId session = OpenWeb("ua");
    const std::string sealed = Seal(session, "secret");
    const auto password = users->DecryptWithSessionKey(session, sealed);
    ASSERT_EQ(password, "secret");
    EXPECT_FALSE(users->DecryptWithSessionKey(session, sealed)) << "replay";
    EXPECT_EQ(users->LogIn(session, *password), 0);
    EXPECT_EQ(loginService->GetSessionId(), session);
    EXPECT_TRUE(users->IsUserOfType(session, UserType::kUserAdmin));

    EXPECT_EQ(AuditCount("Login successfull"), 1);
    {
        // The next act, taken under the login.
        const kesto::TaskContext::Scope act(report->ActorContext());
        report->Write(5, "after the login");
    }
    const auto entries = report->GetEntries();
    EXPECT_EQ(entries.back().userFirstName + " " + entries.back().userLastName, "Uma Admin");
    EXPECT_EQ(entries.back().uniqueName, "ua");
    EXPECT_EQ(entries.front().userFirstName, "None") << "opening the session came before the login";
}

// At most ten nonces are outstanding: an eleventh replaces the oldest, so
// that a page asking one for each refused try is never left without one.
TEST_F(UserManagerTest, NoncesAreSingleUseAndTheOldestGivesWay)
{
    ASSERT_EQ(users->AddUser("ua", "pw", UserType::kUserAdmin), 0);
    const SessionId session = OpenWeb("ua");
    const auto key = *users->GetSessionPublicKey(session);
    std::vector<std::string> nonces;
    for (int i = 0; i < 10; ++i) {
        const auto nonce = users->GetNonce(session);
        ASSERT_TRUE(nonce);
        EXPECT_EQ(nonce->size(), 16U);
        nonces.push_back(*nonce);
    }
    EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 10U);
    // Sealed to another session's key: refused with the library's code, nothing consumed.
    const auto other = std::make_shared<LoginSession>("x", false);
    kesto::testing::LogCapture log;
    EXPECT_FALSE(users->DecryptWithSessionKey(session, korvan::testing::SealedTo(other->GetPublicKey(), nonces.front() + "pw")));
    EXPECT_TRUE(log.Contains("Decryption error: -1"));
    EXPECT_FALSE(users->DecryptWithSessionKey(session, "not base64!"));
    ASSERT_TRUE(users->GetNonce(session));
    EXPECT_FALSE(users->DecryptWithSessionKey(session, korvan::testing::SealedTo(key, nonces.front() + "pw"))) << "the oldest gave way";
    EXPECT_EQ(users->DecryptWithSessionKey(session, korvan::testing::SealedTo(key, nonces[1] + "pw")), "pw");
}

// At the instrument's own screen failed logins block the user; from the
// network they only make the name's next web login wait (nobody there may
// keep a user out by guessing wrong on purpose).
TEST_F(UserManagerTest, FailedLoginsBlockAndOneLoginExistsAtATime)
{
    ASSERT_EQ(users->AddUser("a", "pa", UserType::kUserAdmin), 0);
    ASSERT_EQ(users->AddUser("b", "pb", UserType::kOperator), 0);
    ASSERT_EQ(users->AddUser("c", "pc", UserType::kSysAdmin), 0);
    const SessionId c = OpenWeb("c");
    EXPECT_EQ(users->LogIn(c, "x"), 10288);
    EXPECT_EQ(users->GetWebLoginWait(c), kesto::Duration::zero()) << "one typing error costs nothing";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(users->LogIn(c, "x"), i == 0 ? 10288 : 10918);
        EXPECT_EQ(users->VerifyPassword(c, "pc"), 10918) << "the password is not looked at while it waits";
    }
    EXPECT_GT(users->GetWebLoginWait(c), kesto::Duration::zero());
    EXPECT_EQ(users->GetLoginState(c), 0);
    EXPECT_EQ(users->GetFailedLoginAttempts(c), 0U);
    EXPECT_EQ(AuditCount("Login refused due to invalid authentication"), 2);

    const SessionId a = OpenWeb("a");
    SessionId b = 0;
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&b, "b"), 0);
    EXPECT_EQ(users->GetWebLoginWait(b), kesto::Duration::zero());
    EXPECT_EQ(users->LogIn(b, "x"), 10288);
    EXPECT_EQ(users->LogIn(b, "x"), 10288);
    EXPECT_EQ(users->LogIn(b, "x"), 10591);
    EXPECT_EQ(AuditCount("10591"), 1);
    EXPECT_EQ(users->LogIn(b, "pb"), 10591) << "blocked, the right password does not help";
    EXPECT_EQ(AuditCount("Refused login because user is blocked"), 1);
    const auto rows = report->GetEntries().size();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(users->GetLoginState(b), 3);
    }
    EXPECT_EQ(report->GetEntries().size(), rows);

    ASSERT_EQ(users->GetLocalUserStore()->UnblockUser("b"), 0);
    EXPECT_EQ(users->LogIn(a, "pa"), 0);
    EXPECT_EQ(users->LogIn(b, "pb"), 10918);
    EXPECT_EQ(users->GetFailedLoginAttempts(b), 0U);
    SessionId again = 0;
    EXPECT_EQ(users->OpenLoginSession(&again, "a"), 10644);
    EXPECT_EQ(again, 0U);
    EXPECT_TRUE(users->IsLoggedIn(a));
    EXPECT_EQ(users->LogIn(a, "pa"), 10644);
}

TEST_F(UserManagerTest, TokensAreOpaqueAndIdleWebSessionsEnd)
{
    ASSERT_EQ(users->AddUser("ua", "pw", UserType::kUserAdmin), 0);
    std::set<std::string> tokens;
    SessionId session = 0;
    for (int i = 0; i < 200; ++i) {
        session = OpenWeb("ua");
        const auto token = users->GetSessionToken(session);
        ASSERT_TRUE(token);
        EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{32}"));
        EXPECT_NE(*token, std::to_string(session));
        tokens.insert(*token);
    }
    EXPECT_EQ(tokens.size(), 200U);
    EXPECT_FALSE(users->GetSessionToken(UserlessSessionId)) << "no userless session with users";
    const std::string token = *users->GetSessionToken(session);
    EXPECT_EQ(users->ResolveSessionToken(token), session);
    EXPECT_FALSE(users->ResolveSessionToken(std::to_string(session)));
    // Only the whole token: a prefix, the empty text or a longer text name no session.
    for (const std::string& near : {token.substr(0, 16), token.substr(0, 1), std::string(), token + "0"}) {
        EXPECT_FALSE(users->ResolveSessionToken(near)) << "'" << near << "'";
    }
    ASSERT_EQ(users->LogIn(session, "pw"), 0);

    monotonic += std::chrono::minutes(29);
    EXPECT_EQ(users->ResolveSessionToken(token), session) << "a request keeps it alive";
    monotonic += std::chrono::minutes(30);
    EXPECT_EQ(users->ResolveSessionToken(token), session);
    monotonic += std::chrono::minutes(31);
    EXPECT_FALSE(users->ResolveSessionToken(token));
    EXPECT_FALSE(users->DoesLoginSessionExist(session));
    EXPECT_EQ(AuditCount("Logged out"), 1);
    EXPECT_TRUE(loginService->IsLoggedOut());
}

// Opening a browser session needs no password, so sessions nobody logged in
// with are capped: the one idle longest gives way, a logged-in one never does,
// and one whose login has started (a nonce was asked for) only after every
// bare open, however many come meanwhile.
TEST_F(UserManagerTest, WebSessionsWithoutALoginAreCapped)
{
    ASSERT_EQ(users->AddUser("kept", "pw", UserType::kUserAdmin), 0);
    ASSERT_EQ(users->AddUser("typing", "pw", UserType::kUserAdmin), 0);
    const SessionId kept = OpenWeb("kept");
    ASSERT_EQ(users->LogIn(kept, "pw"), 0);
    const SessionId typing = OpenWeb("typing");
    ASSERT_TRUE(users->GetNonce(typing));
    // One name opened again and again: each user added costs a password
    // hash, which a busy machine makes slow, and the cap counts sessions.
    ASSERT_EQ(users->AddUser("u", "pw", UserType::kUserAdmin), 0);
    std::vector<SessionId> opened;
    for (std::size_t i = 0; i < 3 * UserManager::kMaxSessionsNotLoggedIn; ++i) {
        monotonic += std::chrono::seconds(1);
        opened.push_back(OpenWeb("u"));
    }
    EXPECT_EQ(users->GetLoginSessionCount(), UserManager::kMaxSessionsNotLoggedIn + 1);
    EXPECT_FALSE(users->DoesLoginSessionExist(opened.front())) << "the oldest gave way";
    EXPECT_TRUE(users->DoesLoginSessionExist(opened.back()));
    EXPECT_TRUE(users->IsLoggedIn(kept));
    EXPECT_TRUE(users->DoesLoginSessionExist(typing)) << "the session whose login had started is still there";
    // Once every waiting session has started its login, the one idle longest goes.
    for (const auto session : opened) {
        if (users->DoesLoginSessionExist(session)) {
            ASSERT_TRUE(users->GetNonce(session));
        }
    }
    monotonic += std::chrono::seconds(1);
    OpenWeb("u");
    EXPECT_FALSE(users->DoesLoginSessionExist(typing));
    EXPECT_TRUE(users->DoesLoginSessionExist(opened[opened.size() - UserManager::kMaxSessionsNotLoggedIn + 1]));
}

// Sessions without a login give way from the network holding the most of
// them (the newcomer's counted), never a network's only one while another
// holds more: a person who opened the login page on a network of their own
// keeps the session, nonce or not, while two other networks open and open,
// and the network opening fewer keeps its half.
TEST_F(UserManagerTest, WebSessionsWithoutALoginGiveWayFromTheNetworkHoldingTheMost)
{
    ASSERT_EQ(users->AddUser("typing", "pw", UserType::kUserAdmin), 0);
    users->SetOpeningNetwork("10.0.1.0/24");
    const SessionId typing = OpenWeb("typing");
    ASSERT_EQ(users->AddUser("u", "pw", UserType::kUserAdmin), 0);
    std::vector<SessionId> fewer;
    for (std::size_t i = 0; i < 3 * UserManager::kMaxSessionsNotLoggedIn; ++i) {
        monotonic += std::chrono::seconds(1);
        const bool few = i % 4 == 0;
        users->SetOpeningNetwork(few ? "10.0.3.0/24" : "10.0.2.0/24");
        const auto opened = OpenWeb("u");
        if (few) {
            fewer.push_back(opened);
        }
    }
    users->SetOpeningNetwork({});
    EXPECT_EQ(users->GetLoginSessionCount(), UserManager::kMaxSessionsNotLoggedIn);
    EXPECT_TRUE(users->DoesLoginSessionExist(typing)) << "the network's only one, idle longest";
    const auto kept = std::count_if(fewer.begin(), fewer.end(),
                                    [this](SessionId session) { return users->DoesLoginSessionExist(session); });
    EXPECT_GE(static_cast<std::size_t>(kept), (UserManager::kMaxSessionsNotLoggedIn - 1) / 2)
        << "the network opening fewer holds its half";
}

TEST_F(UserManagerTest, ExpiryCountsSecondsAndLogoutTwiceIsRefused)
{
    ASSERT_EQ(users->GetLocalUserStore()->AddUser("ua", "U", "A", UserType::kUserAdmin, kesto::UserStatus::kActive,
                                                  "pw", 0, 1U, {}),
              0);
    // One month after the password change, less ten hours.
    now = kesto::AddMonths(now, 1) - 10 * 3600;
    const SessionId session = OpenWeb("ua");
    EXPECT_EQ(users->GetTimeUntilPasswordExpiration(session).second, 0);
    EXPECT_EQ(users->LogIn(session, "pw"), 0);
    EXPECT_EQ(users->LogOut(session), 0);
    EXPECT_EQ(users->LogOut(session), 10588);
    now += 10 * 3600;
    EXPECT_EQ(users->LogIn(session, "pw"), 10432);
}

TEST_F(UserManagerTest, OnlyTheStoreThatHoldsTheUserChecksThePassword)
{
    ASSERT_EQ(users->AddUser("root", "local-secret", UserType::kSysAdmin), 0);
    const auto directory = std::make_shared<AcceptingStore>();
    users->AppendUserStore(directory);
    const SessionId session = OpenWeb("root");
    EXPECT_EQ(users->LogIn(session, "anything"), 10288);
    EXPECT_FALSE(users->IsLoggedIn(session));
    EXPECT_EQ(directory->asked, 0);
    EXPECT_EQ(users->LogIn(session, "local-secret"), 0);
}

TEST_F(UserManagerTest, ChangePasswordChecksTheCurrentOne)
{
    ASSERT_EQ(users->AddUser("ua", "old", UserType::kUserAdmin), 0);
    const SessionId session = OpenWeb("ua");
    EXPECT_EQ(users->ChangePassword(session, "wrong", "new"), 10288);
    EXPECT_EQ(users->ChangePassword(session, "old", "old"), 10355);
    EXPECT_EQ(users->ChangePassword(session, "old", "new"), 0);
    EXPECT_TRUE(users->IsPasswordCorrect("ua", "new"));
    EXPECT_EQ(users->ChangePassword(UserlessSessionId, "new", "x"), 10257);
}

// A login rewrites the user list only when a stored field changed: the list
// grows with the site, and a rewrite is a rename and an fsync of all of it.
// A rewrite drops the blank lines planted after the document.
TEST_F(UserManagerTest, ALoginRewritesTheListOnlyWhenAFieldChanged)
{
    ASSERT_EQ(users->AddUser("op", "pw", UserType::kOperator), 0);
    SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "op"), 0);
    const auto rewrittenBy = [&](const std::function<void()>& step) {
        dir.WriteFile("local-user-list.json", dir.ReadFile("local-user-list.json") + "\n\n\n");
        step();
        const std::string text = dir.ReadFile("local-user-list.json");
        return text.size() < 3 || text.substr(text.size() - 3) != "\n\n\n";
    };
    struct Case {
        const char* what;
        std::function<void()> step;
        bool rewritten;
    };
    const Case cases[] = {
        {"login with nothing to reset", [&] { EXPECT_EQ(users->LogIn(session, "pw"), 0); }, false},
        {"logout", [&] { EXPECT_EQ(users->LogOut(session), 0); }, false},
        {"wrong password counts", [&] { EXPECT_EQ(users->LogIn(session, "x"), 10288); }, true},
        {"login clears the count", [&] { EXPECT_EQ(users->LogIn(session, "pw"), 0); }, true},
        {"confirmation with nothing to reset", [&] { EXPECT_EQ(users->VerifyPassword(session, "pw"), 0); }, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrittenBy(c.step), c.rewritten) << c.what;
    }
    EXPECT_EQ(users->GetFailedLoginAttempts(session), 0U);
}

// A wrong password typed to confirm an action counts like a failed login; a
// right one clears the count, and the block ends the user's login: the right
// one finds no session to confirm.
TEST_F(UserManagerTest, VerifyingAPasswordCountsFailuresAndBlocks)
{
    ASSERT_EQ(users->AddUser("ua", "pw", UserType::kOperator), 0);
    SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "ua"), 0);
    ASSERT_EQ(users->LogIn(session, "pw"), 0);
    EXPECT_EQ(users->VerifyPassword(session, "x"), 10288);
    EXPECT_EQ(users->VerifyPassword(session, "x"), 10288);
    EXPECT_EQ(users->VerifyPassword(session, "pw"), 0);
    EXPECT_EQ(users->GetFailedLoginAttempts(session), 0U);
    EXPECT_EQ(users->VerifyPassword(session, "x"), 10288);
    EXPECT_EQ(users->VerifyPassword(session, "x"), 10288);
    EXPECT_EQ(users->VerifyPassword(session, "x"), 10591);
    EXPECT_EQ(users->VerifyPassword(session, "pw"), 10257);
    EXPECT_FALSE(loginService->IsLoggedIn());
    EXPECT_EQ(users->VerifyPassword(12345, "pw"), 10257);
}

TEST_F(UserManagerTest, SessionsOpenWhereTheirUsersBelong)
{
    ASSERT_EQ(users->AddUser("op", "pw", UserType::kOperator), 0);
    ASSERT_EQ(users->AddUser("sa", "pw", UserType::kSysAdmin), 0);
    SessionId session = 0;
    EXPECT_EQ(users->OpenLoginSession(&session, "op"), 10903);
    EXPECT_EQ(users->OpenLoginSessionWithUsername(&session, "sa"), 10904);
    EXPECT_EQ(users->OpenLoginSessionWithUsername(&session, "nobody"), 10940);
    EXPECT_EQ(session, 0U);
    const SessionId first = OpenWeb("sa");
    const SessionId second = OpenWeb("sa");
    EXPECT_NE(first, second);
    EXPECT_TRUE(users->DoesLoginSessionExist(first)) << "a newer open by name does not take a pending session over";
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "op"), 0);
    EXPECT_TRUE(users->IsInstrumentSession(session));
    EXPECT_EQ(users->LogIn(session, "pw"), 0);
    EXPECT_EQ(users->GetLastLoggedInUser(), "op");
    EXPECT_EQ(users->OpenLoginSessionWithToken(&session, kesto::Binary(10, 0)), 10254);
}

// A user key's user and a local user of the same name (one the site brought,
// or one made before the name was kept as the key's) are two people in every
// check: a block of the name blocks the local user and never refuses the key,
// presenting the key ends no local login, and each row names the one it
// happened to.
TEST_F(UserManagerTest, AKeysUserAndALocalUserOfTheSameNameAreTwoPeople)
{
    kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary secretKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    configurationDocument["UserManager"]["ServiceKey"] = kesto::BinaryToHexString(publicKey);
    configurationDocument["UserManager"]["ServicePrivateKey"] = kesto::BinaryToHexString(secretKey);
    configurationDocument["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
    Start();
    ASSERT_EQ(users->AddUser("ua", "Admin-pass-2026", UserType::kUserAdmin, "Uma", "Admin"), 0);
    const auto logIn = [this](const std::string& name, const std::string& password) {
        const SessionId session = OpenWeb(name);
        EXPECT_EQ(users->LogIn(session, password), kesto::kNoError) << name;
        return session;
    };
    SessionId admin = logIn("ua", "Admin-pass-2026");
    ASSERT_EQ(users->CreateNewToken(admin, "sven", "Sven", "Service", UserType::kServiceEngineer, 3, 6,
                                    Now() + 365 * 86400, "Key-pass-2026")
                  .first,
              kesto::kNoError);
    const auto [read, image] = users->GetTokenData(admin, "sven");
    ASSERT_EQ(read, kesto::kNoError);
    ASSERT_EQ(users->LogOut(admin), kesto::kNoError);
    // The local user of the name, as the site brings one (past the refusal
    // a user administrator meets here).
    ASSERT_EQ(users->AddUser("sven", "Local-pass-2026", UserType::kUserAdmin, "Sven", "Local"), 0);

    const SessionId local = logIn("sven", "Local-pass-2026");
    EXPECT_EQ(users->GetUserType(local), UserType::kUserAdmin);
    SessionId keyed = 0;
    ASSERT_EQ(users->OpenLoginSessionWithToken(&keyed, image), kesto::kNoError);
    EXPECT_TRUE(users->IsLoggedIn(local)) << "presenting the key ends no local login";
    EXPECT_EQ(users->GetUserType(local), UserType::kUserAdmin);
    EXPECT_EQ(users->GetUserType(keyed), UserType::kServiceEngineer);
    ASSERT_EQ(users->LogOut(local), kesto::kNoError);

    // A block of the name is the local user's: the key still logs in.
    admin = logIn("ua", "Admin-pass-2026");
    EXPECT_EQ(users->BlockUser(admin, "sven"), kesto::kNoError);
    ASSERT_EQ(users->LogOut(admin), kesto::kNoError);
    EXPECT_EQ(users->LogIn(keyed, "Key-pass-2026"), kesto::kNoError) << "the key is not blocked";
    EXPECT_TRUE(users->IsUserOfType(keyed, UserType::kServiceEngineer));
    ASSERT_EQ(users->LogOut(keyed), kesto::kNoError);
    SessionId refused = 0;
    EXPECT_EQ(users->OpenLoginSession(&refused, "sven"), UserManager::kUserBlocked) << "the local user is";

    // The unblock is the local user's too; a second one unblocks nothing.
    admin = logIn("ua", "Admin-pass-2026");
    EXPECT_EQ(users->UnblockUser(admin, "sven"), kesto::kNoError);
    EXPECT_EQ(users->UnblockUser(admin, "sven"), static_cast<kesto::ErrorCode>(10955));
    ASSERT_EQ(users->LogOut(admin), kesto::kNoError);
    ASSERT_EQ(users->LogOut(logIn("sven", "Local-pass-2026")), kesto::kNoError);

    // Each login's rows name the one who logged in.
    std::vector<std::string> rows;
    for (const auto& entry : report->GetEntries()) {
        if (entry.uniqueName == "sven" && (entry.message == "Login successfull" || entry.message == "Logged out")) {
            rows.push_back(entry.message + " " + entry.userLastName + " " + std::to_string(entry.userType));
        }
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"Login successfull Local 2", "Logged out Local 2",
                                              "Login successfull Service 4", "Logged out Service 4",
                                              "Login successfull Local 2", "Logged out Local 2"}));
}

TEST_F(UserManagerTest, UserlessRightsBelongToTheUserlessSessionAndTheInstrument)
{
    ASSERT_EQ(users->AddUser("ua", "pw", UserType::kUserAdmin), 0);
    users->SetUserManagementMode(UserManagementMode::kUserless, false, false);
    const SessionId opened = OpenWeb("ua");
    for (const SessionId id : {SessionId{0}, UserlessSessionId}) {
        EXPECT_FALSE(users->IsUserOfType(id, {UserType::kUserAdmin}));
        EXPECT_TRUE(users->IsUserOfType(id, {UserType::kUserAdmin, UserType::kSysAdmin}));
    }
    // The user's own right: only the missing login withholds it.
    EXPECT_FALSE(users->IsUserOfType(opened, {UserType::kUserAdmin})) << "not logged in";
    EXPECT_FALSE(users->IsUserOfType(12345, {UserType::kUserAdmin})) << "unknown id";
    EXPECT_EQ(users->GetUserType(UserlessSessionId), UserType::kUserlessMode);
    EXPECT_TRUE(users->GetSessionToken(UserlessSessionId));
    EXPECT_FALSE(users->IsPasswordCorrect(UserlessSessionId, "pw"));
}

// The row of a login's end names its user; a login whose user went with the
// stores' change to userless mode (the list emptied, the mode switched) ends
// under the userless type, not as nobody's.
TEST_F(UserManagerTest, ALoginWhoseUserWentWithUserlessModeEndsUnderTheUserlessType)
{
    ASSERT_EQ(users->AddUser("ua", "pw", UserType::kUserAdmin, "Uma", "Admin"), 0);
    const SessionId session = OpenWeb("ua");
    ASSERT_EQ(users->LogIn(session, "pw"), 0);
    users->GetLocalUserStore()->ClearAllUsers();
    ASSERT_TRUE(users->GetLocalUserStore()->SetUserManagementMode(UserManagementMode::kUserless));
    ASSERT_FALSE(users->DoesUserExist("ua"));

    ASSERT_EQ(users->LogOut(session), 0);
    const auto entries = report->GetEntries();
    ASSERT_EQ(entries.back().message, "Logged out");
    EXPECT_EQ(entries.back().uniqueName, "ua");
    EXPECT_EQ(entries.back().userType, static_cast<int>(UserType::kUserlessMode));
}

TEST_F(UserManagerTest, PermissionSwitchCountsOnlyWithoutUsers)
{
    configurationDocument["UserManager"]["DisableApiEndpointPermissionCheck"] = true;
    Start();
    EXPECT_EQ(AuditCount("Permission checks of the web interface are disabled in userless mode"), 1);
    EXPECT_FALSE(users->IsUserOfType(12345, {UserType::kSysAdmin})) << "user management enabled";
    users->SetUserManagementMode(UserManagementMode::kUserless, false, false);
    EXPECT_TRUE(users->IsUserOfType(12345, {UserType::kSysAdmin}));
}

}  // namespace
}  // namespace korvan::user
