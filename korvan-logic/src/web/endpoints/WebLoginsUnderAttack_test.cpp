// Web logins while someone guesses passwords or opens sessions, across
// restarts of the instrument.
#include "kesto-utils/JsonFile.h"
#include "web/endpoints/UserRoutesTestFixture.h"

namespace korvan::web {
namespace {

using userroutes::UserManagerRoutesTest;

// Restarts under a guesser give it no new burst of tries: the counts of wrong
// passwords are kept in the instrument's files, and the name's wait goes on
// where it stood, at one checked guess a minute.
TEST_F(UserManagerRoutesTest, ARestartGivesAGuesserNoNewBurst)
{
    kesto::Duration now = std::chrono::hours(1);
    const auto keepCounts = [this, &now] {
        userManager->SetMonotonicClock([&now] { return now; });
        auto counts = std::make_shared<kesto::JsonFile>(nullptr);
        counts->TryInitializationWith(dir_ / "web-login-counts.json", true);
        counts->SetWritableFile(dir_ / "web-login-counts.json");
        userManager->SetWebLoginCountsFile(counts);
    };
    keepCounts();
    int address = 10;
    const auto guess = [this, &address](const char* opener) {
        const auto [token, key] = Open("web", opener);
        return LogIn(token, Seal(token, key, "guess"), ("127.0.7." + std::to_string(address++)).c_str());
    };
    // Each wrong password doubles the name's wait, up to a minute.
    for (const int wait : {0, 1, 2, 4, 8, 16, 32, 60}) {
        EXPECT_EQ(guess("127.0.7.1").status, 400) << wait;
        now += std::chrono::seconds(wait);
    }
    now -= std::chrono::seconds(60);
    for (const char* opener : {"127.0.7.2", "127.0.7.3"}) {
        StopInstrument();
        StartInstrument();
        keepCounts();
        const auto early = guess(opener);
        EXPECT_EQ(early.status, 429) << "the wait goes on after a restart: " << early.body;
    }
    now += std::chrono::seconds(60);
    EXPECT_EQ(guess("127.0.7.4").status, 400);
    EXPECT_EQ(guess("127.0.7.4").status, 429);
}

// A person's login under way keeps its session while others on the person's
// own network open more sessions than are kept, whether the person's page asks
// for the nonce before the password is typed or after.
TEST_F(UserManagerRoutesTest, ALoginUnderWayKeepsItsSessionWhileItsNetworkOpensMore)
{
    kesto::Duration now = std::chrono::hours(1);
    userManager->SetMonotonicClock([&now] { return now; });
    for (const bool nonceFirst : {false, true}) {
        SCOPED_TRACE(nonceFirst ? "nonce first" : "password first");
        const auto person = nonceFirst ? "127.0.3.201" : "127.0.3.200";
        const auto [token, key] = Open("web", person);
        const auto sealedEarly = nonceFirst ? Seal(token, key, "web-pass") : std::string();
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 40; ++i) {
                now += std::chrono::milliseconds(100);
                Open("other", ("127.0.3." + std::to_string(i + 1)).c_str());
            }
        }
        const auto login = LogIn(token, nonceFirst ? sealedEarly : Seal(token, key, "web-pass"), person);
        EXPECT_EQ(login.status, 200) << login.body;
        LogOut(token);
        now += std::chrono::minutes(30);
    }
}

// A person's earlier logins, ended, give way before the login under way, when
// the person's own address is the one to give a session up.
TEST_F(UserManagerRoutesTest, ALoginUnderWayOutlastsTheSameAddresssEndedLogins)
{
    const char* person = "127.0.3.202";
    userManager->SetOpeningNetwork("127.0.3.0/24", person);
    for (std::size_t i = 0; i < user::UserManager::kMaxSessionsNotLoggedIn; ++i) {
        user::SessionId ended = 0;
        ASSERT_EQ(controller->OnWebOpenSessionWithUsername(&ended, "web"), 0);
        ASSERT_TRUE(userManager->GetNonce(ended));
        ASSERT_EQ(userManager->LogIn(ended, "web-pass"), 0);
        ASSERT_EQ(userManager->LogOut(ended), 0);
        controller->ChangeToDomainMenuScreen();
        Run();
    }
    userManager->SetOpeningNetwork({});
    const auto [token, key] = Open("web", person);
    Open("other", "127.0.3.9");
    const auto login = LogIn(token, Seal(token, key, "web-pass"), person);
    EXPECT_EQ(login.status, 200) << login.body;
}

}  // namespace
}  // namespace korvan::web
