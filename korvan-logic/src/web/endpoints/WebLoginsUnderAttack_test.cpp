// Web logins while someone guesses passwords or opens sessions, across
// restarts of the instrument.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvan-logic/user/UserClock.h"
#include "web/endpoints/UserRoutesTestFixture.h"

namespace korvan::web {
namespace {

using userroutes::UserManagerRoutesTest;

// Three names a guesser may try on the web (operators log in at the screen only).
const std::vector<std::string> kWebNames = {"web", "other", "third"};

// The instrument's clocks for a test of restarts: the monotonic one of the
// instruments it starts and the records' wall clock, moved together by hand.
class InstrumentClocks {
public:
    explicit InstrumentClocks(std::function<kesto::Duration()>& instrumentClock)
    {
        instrumentClock = [now = now_] { return *now; };
        user::SetClock([now = now_, start = now_->count(), wall = user::Now()] {
            return wall + std::chrono::duration_cast<std::chrono::seconds>(*now - kesto::Duration(start)).count();
        });
    }
    ~InstrumentClocks() { user::SetClock(nullptr); }
    InstrumentClocks(const InstrumentClocks&) = delete;
    InstrumentClocks& operator=(const InstrumentClocks&) = delete;

    kesto::Duration& Now() { return *now_; }

private:
    // Shared with the instruments, which may ask it after the test's end.
    std::shared_ptr<kesto::Duration> now_ = std::make_shared<kesto::Duration>(std::chrono::hours(1));
};

// Restarts under a guesser give it no new burst of tries: the counts of wrong
// passwords are kept in the instrument's files, and the name's wait goes on
// where it stood, at one checked guess a minute.
TEST_F(UserManagerRoutesTest, ARestartGivesAGuesserNoNewBurst)
{
    InstrumentClocks clocks(instrumentClock_);
    kesto::Duration& now = clocks.Now();
    userManager->SetMonotonicClock(instrumentClock_);
    int address = 10;
    const auto guess = [this, &address](const char* opener) {
        const auto [token, key] = Open("web", opener);
        return LogIn(token, Seal(token, key, "guess"), ("127.0.7." + std::to_string(address++)).c_str());
    };
    // Each wrong password doubles the name's wait, up to a minute.
    for (const int wait : {0, 1, 2, 4, 8, 16, 32}) {
        EXPECT_EQ(guess("127.0.7.1").status, 400) << wait;
        now += std::chrono::seconds(wait);
    }
    EXPECT_EQ(guess("127.0.7.1").status, 400);
    for (const char* opener : {"127.0.7.2", "127.0.7.3"}) {
        StopInstrument();
        now += std::chrono::seconds(20);
        StartInstrument();
        const auto early = guess(opener);
        EXPECT_EQ(early.status, 429) << "the wait goes on after a restart: " << early.body;
    }
    now += std::chrono::seconds(20);
    EXPECT_EQ(guess("127.0.7.4").status, 400);
    EXPECT_EQ(guess("127.0.7.4").status, 429);
}

// One address's spent tries stay spent across a restart: after ten wrong
// passwords of three names within 20 s, its next one waits, also when the
// instrument starts again in between.
TEST_F(UserManagerRoutesTest, AnAddresssSpentTriesOutlastARestart)
{
    InstrumentClocks clocks(instrumentClock_);
    userManager->SetMonotonicClock(instrumentClock_);
    const char* guesser = "127.0.6.1";
    int opens = 0;
    const auto guess = [&](const std::string& name) {
        const auto opener = "127.0.6." + std::to_string(10 + opens++);
        const auto [token, key] = Open(name, opener.c_str());
        return LogIn(token, Seal(token, key, "guess"), guesser).status;
    };
    userManager->AddUser("third", "third-pass", kesto::UserType::kUserAdmin, "Theo", "Third");
    for (std::size_t i = 0; i < 10; ++i) {
        ASSERT_EQ(guess(kWebNames[i % 3]), 400) << i;
        clocks.Now() += std::chrono::seconds(2);
    }
    StopInstrument();
    StartInstrument();
    // Neither name has a wait of its own left: the address's holds them.
    for (const char* name : {"other", "third"}) {
        EXPECT_EQ(guess(name), 429) << name << ": the address spent its tries before the restart";
    }
    clocks.Now() += std::chrono::seconds(60);
    EXPECT_EQ(guess("web"), 400);
}

// What a guesser gets does not depend on restarts: guessing every ten seconds
// from one address for five minutes, the checked guesses (a wrong password
// answered 400, not 429) per name and minute are the same with two restarts
// in between as without, for a guesser of one name (held back by the name's
// count) and one that goes round the names (by the address's).
TEST_F(UserManagerRoutesTest, RestartsChangeNothingOfWhatAGuesserGets)
{
    using namespace std::chrono_literals;
    InstrumentClocks clocks(instrumentClock_);
    userManager->SetMonotonicClock(instrumentClock_);
    int opens = 0;
    int addresses = 0;
    // Checked guesses per name, per minute.
    using Checked = std::map<std::string, std::vector<int>>;
    const auto guessFor = [&](const std::vector<std::string>& names, const std::set<int>& restartAfter) {
        const std::string guesser = "127.0.5." + std::to_string(++addresses);
        Checked checked;
        int total = 0;
        const auto start = clocks.Now();
        for (int round = 0; round < 30; ++round) {
            const auto& name = names[static_cast<std::size_t>(round) % names.size()];
            // Sessions are opened elsewhere: one host may open only so many.
            const auto opener = "127.0." + std::to_string(10 + opens / 200) + "." + std::to_string(opens % 200 + 1);
            ++opens;
            const auto [token, key] = Open(name, opener.c_str());
            const auto answer = LogIn(token, Seal(token, key, "guess"), guesser.c_str());
            EXPECT_TRUE(answer.status == 400 || answer.status == 429) << answer.status << " " << answer.body;
            auto& perMinute = checked[name];
            perMinute.resize(5);
            if (answer.status == 400) {
                ++perMinute[static_cast<std::size_t>((clocks.Now() - start) / 1min)];
                if (restartAfter.count(++total) != 0) {
                    StopInstrument();
                    StartInstrument();
                }
            }
            clocks.Now() += 10s;
        }
        // Ten quiet minutes: every count of these names starts over.
        clocks.Now() += 11min;
        return checked;
    };
    const auto oneName = guessFor({"web"}, {});
    // The restarts fall where the name waits a minute, then where the
    // address holds the guesser back.
    EXPECT_EQ(guessFor({"web"}, {8, 9}), oneName);
    EXPECT_EQ(oneName.at("web"), (std::vector<int>{6, 2, 1, 1, 1}));
    userManager->AddUser("third", "third-pass", kesto::UserType::kUserAdmin, "Theo", "Third");
    const auto roundTheNames = guessFor(kWebNames, {});
    EXPECT_EQ(guessFor(kWebNames, {11, 12}), roundTheNames);
    EXPECT_EQ(roundTheNames.at("web"), (std::vector<int>{2, 2, 1, 1, 1}));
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
