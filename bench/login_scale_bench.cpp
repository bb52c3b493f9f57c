// A successful login of a local user at a site of 10 and of 1,000 users, beside
// the bare Argon2id check of the same password in the same run. The list lives
// in a real file, as on the instrument. A login that clears a failed attempt
// must write the list; one with nothing to change must not.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include "SiteUserList.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/User.h"
#include "korvan-logic/user/UserManager.h"

namespace {

using namespace korvan;

constexpr const char* kPassword = "secret-Password1";

std::shared_ptr<user::User> MakeUser(const std::string& name)
{
    return bench::MakeSiteUser(name, kesto::UserType::kOperator, kPassword);
}

struct Site {
    explicit Site(int n)
    {
        bench::WriteSiteUserList(dir, MakeUser("user0"), n);
        users = bench::OpenSiteUserList(dir, mainloop);
        users->OpenLoginSessionWithUsername(&session, "user" + std::to_string(n / 2));
    }
    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<user::UserManager> users;
    user::SessionId session = 0;
};

void BM_BareHashCheck(benchmark::State& state)
{
    const auto one = MakeUser("user0");
    for (auto _ : state) {
        benchmark::DoNotOptimize(one->IsPasswordCorrect(kPassword));
    }
}
BENCHMARK(BM_BareHashCheck)->Unit(benchmark::kMillisecond);

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Each login is followed by the bare check of the same password, so both see
// the same load on the machine; the time reported is the login's.
void RunLogins(benchmark::State& state, bool failedAttemptFirst)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    const int n = static_cast<int>(state.range(0));
    Site site(n);
    const std::string name = "user" + std::to_string(n / 2);
    const auto bare = MakeUser("bare");
    double login = 0;
    double check = 0;
    for (auto _ : state) {
        if (failedAttemptFirst) {
            site.users->GetLocalUserStore()->IncrementFailedLoginAttempt(name);
        }
        auto start = Clock::now();
        const auto code = site.users->LogIn(site.session, kPassword);
        const double seconds = Seconds(start);
        login += seconds;
        state.SetIterationTime(seconds);
        if (code != kesto::kNoError) {
            state.SkipWithError(("login refused: " + std::to_string(code)).c_str());
            break;
        }
        site.users->LogOut(site.session);
        start = Clock::now();
        benchmark::DoNotOptimize(bare->IsPasswordCorrect(kPassword));
        check += Seconds(start);
    }
    state.counters["bare_check_ms"] = 1e3 * check / static_cast<double>(state.iterations());
    state.counters["login_to_bare"] = login / check;
    state.counters["list_bytes"] = static_cast<double>(site.dir.ReadFile("local-user-list.json").size());
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "true");
}

void BM_Login(benchmark::State& state)
{
    RunLogins(state, false);
}
BENCHMARK(BM_Login)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The login after one wrong password: the cleared counter is written, as every
// login wrote the list before.
void BM_LoginClearingAFailedAttempt(benchmark::State& state)
{
    RunLogins(state, true);
}
BENCHMARK(BM_LoginClearingAFailedAttempt)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
