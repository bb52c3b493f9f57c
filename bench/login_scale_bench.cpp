// A successful login of a local user at a site of 10 and of 1,000 users, beside
// the bare Argon2id check of the same password in the same run. The list lives
// in a real file, as on the instrument. A login that clears a failed attempt
// must write the list; one with nothing to change must not.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <easylogging++.h>
#include <json/writer.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/User.h"
#include "korvan-logic/user/UserDeserializer.h"
#include "korvan-logic/user/UserManager.h"

namespace {

using namespace korvan;

constexpr const char* kPassword = "secret-Password1";

std::shared_ptr<user::User> MakeUser(const std::string& name)
{
    return std::make_shared<user::User>(name, "B", "U", kesto::UserType::kOperator, kesto::UserStatus::kActive,
                                        kPassword, 0, 0, std::nullopt, user::UserProperties{}, 0, 0, 0);
}

// A list of n users written straight to the file: one hash, copied under n names.
void WriteList(const kesto::testing::TempDir& dir, int n)
{
    const Json::Value one = user::UserDeserializer::UserToJson(MakeUser("user0"));
    Json::Value document;
    document["mode"] = "user management enabled";
    document["site_id"] = "";
    for (int i = 0; i < n; ++i) {
        Json::Value copy = one;
        copy["unique_name"] = "user" + std::to_string(i);
        document["users"].append(copy);
    }
    dir.WriteFile("local-user-list.json", Json::writeString(Json::StreamWriterBuilder(), document));
}

struct Site {
    explicit Site(int n)
    {
        WriteList(dir, n);
        auto file = std::make_shared<kesto::JsonFile>(nullptr);
        file->TryInitializationWith(dir / "local-user-list.json", true);
        file->SetWritableFile(dir / "local-user-list.json");
        users = std::make_shared<user::UserManager>(nullptr, file, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    mainloop);
        users->Initialize(nullptr);
        users->OpenLoginSession(&session, "user" + std::to_string(n / 2));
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

void BM_Login(benchmark::State& state)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    Site site(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (site.users->LogIn(site.session, kPassword) != kesto::kNoError) {
            state.SkipWithError("login refused");
            break;
        }
        state.PauseTiming();
        site.users->LogOut(site.session);
        state.ResumeTiming();
    }
    state.counters["list_bytes"] = static_cast<double>(site.dir.ReadFile("local-user-list.json").size());
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "true");
}
BENCHMARK(BM_Login)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// The login after one wrong password: the cleared counter is written.
void BM_LoginClearingAFailedAttempt(benchmark::State& state)
{
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    const int n = static_cast<int>(state.range(0));
    Site site(n);
    const std::string name = "user" + std::to_string(n / 2);
    for (auto _ : state) {
        state.PauseTiming();
        site.users->GetLocalUserStore()->IncrementFailedLoginAttempt(name);
        state.ResumeTiming();
        if (site.users->LogIn(site.session, kPassword) != kesto::kNoError) {
            state.SkipWithError("login refused");
            break;
        }
        state.PauseTiming();
        site.users->LogOut(site.session);
        state.ResumeTiming();
    }
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "true");
}
BENCHMARK(BM_LoginClearingAFailedAttempt)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
