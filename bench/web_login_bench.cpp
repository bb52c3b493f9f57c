// A whole web login over the REST server (open a session by name, fetch a
// nonce, send the password sealed to the session's key, which is opened and
// checked against the stored hash, through the state machine on the GLib main
// loop) beside the bare check of the same password against the same stored
// hash, in the same run. Logging out between the logins is not timed. Beside
// them the longest main-loop turn while the logins run (longest_turn_ms)
// against the longest turn of the same loop at rest for 2 s (idle_turn_ms), and
// the loop thread's processor time within that longest turn (longest_turn_cpu_ms).
// The processor time of a login (every thread of the process but the client's:
// the network threads, the main loop, the thread that hashes) is set against
// one bare check in the same run, a check after each login.
#include <sodium.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <json/json.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/PreparedPasswordHashes.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"
#include "TurnMeter.h"

namespace {

using korvan::web::testing::Exchange;
using korvan::web::testing::Get;
using korvan::web::testing::Post;

constexpr const char* kPassword = "Bench-Password-2026!";

double CpuMs(clockid_t clock)
{
    timespec time{};
    clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) / 1e6;
}

// The processor time of the process's other threads (all that serve a
// login) since it was made: the client's own part is left out.
class ServerCpu {
public:
    ServerCpu() : process_(CpuMs(CLOCK_PROCESS_CPUTIME_ID)), client_(CpuMs(CLOCK_THREAD_CPUTIME_ID)) {}
    double Ms() const
    {
        return (CpuMs(CLOCK_PROCESS_CPUTIME_ID) - process_) - (CpuMs(CLOCK_THREAD_CPUTIME_ID) - client_);
    }

private:
    double process_;
    double client_;
};

void Quiet()
{
    el::Configurations quiet;
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
}

std::string Member(const std::string& json, const char* name)
{
    Json::Value value;
    Json::Reader().parse(json, value);
    return value[name].asString();
}

struct Instrument {
    Instrument()
    {
        users->AddUser("bench", kPassword, kesto::UserType::kUserAdmin, "Ben", "Bench");
        users->SetLoginService(login);
        korvan::core::AppComponents::Members members;
        members.mainloop = mainloop;
        members.userManager = users;
        members.loginService = login;
        members.audittrailWriter = audit;
        components = std::make_shared<korvan::core::AppComponents>(members);
        controller = std::make_shared<korvan::core::AppController>(components, nullptr, nullptr);
        components->SetAppController(controller);
        controller->ChangeToDomainMenuScreen();
        sync = std::make_shared<korvan::web::WebSync>(components);
        config["WebServer"]["RestApiPort"] = 0;
        section = std::make_unique<korvan::settings::configuration::WebServer>(config, "", "WebServer");
        server = std::make_unique<korvan::web::WebServer>(section.get(), sync);
        server->Start(nullptr);
        loop = g_main_loop_new(nullptr, FALSE);
        loopThread = std::thread([this] { g_main_loop_run(loop); });
        WaitUntilLoginReady();
    }

    // The menu takes web logins once the main loop has carried the change out.
    void WaitUntilLoginReady() const
    {
        for (int i = 0; i < 1000; ++i) {
            const auto ready = Exchange(server->GetPort(), Get("/api/user-manager/login-ready-state"));
            if (ready.body.find("\"loginReadyState\":1") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Instrument()
    {
        server->Stop();
        sync->Close();
        g_main_loop_quit(loop);
        loopThread.join();
        g_main_loop_unref(loop);
        components->SetAppController(nullptr);
    }

    // The main loop owns the user manager: the logout between logins runs
    // there, and the instrument goes back to its menu (the start-up checks a
    // logout leads to need hardware this run does not have).
    void LogOutOnLoop()
    {
        std::promise<void> done;
        auto* task = new std::function<void()>([this, &done] {
            if (const auto session = login->GetSessionId()) {
                users->LogOut(session);
            }
            controller->ChangeToDomainMenuScreen();
            done.set_value();
        });
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* work = static_cast<std::function<void()>*>(data);
                (*work)();
                delete work;
                return G_SOURCE_REMOVE;
            },
            task);
        done.get_future().wait();
    }

    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<korvan::user::UserManager> users = std::make_shared<korvan::user::UserManager>(mainloop);
    std::shared_ptr<korvan::user::LoginService> login = std::make_shared<korvan::user::LoginService>();
    std::shared_ptr<korvan::report::RecordingAudittrailWriter> audit =
        std::make_shared<korvan::report::RecordingAudittrailWriter>();
    std::shared_ptr<korvan::core::AppComponents> components;
    std::shared_ptr<korvan::core::AppController> controller;
    std::shared_ptr<korvan::web::WebSync> sync;
    Json::Value config;
    std::unique_ptr<korvan::settings::configuration::WebServer> section;
    std::unique_ptr<korvan::web::WebServer> server;
    GMainLoop* loop = nullptr;
    std::thread loopThread;
};

void BM_WebLogin(benchmark::State& state)
{
    Quiet();
    Instrument instrument;
    const auto port = instrument.server->GetPort();
    using Clock = std::chrono::steady_clock;
    double openMs = 0;
    double nonceMs = 0;
    double loginMs = 0;
    korvan::bench::TurnMeter meter;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleTurn = meter.LongestMs();
    meter.Reset();
    const auto since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // The bare check beside each login: the same password against the same
    // hash form, on the benchmark's thread; the process's time, as a login's.
    auto bareLoop = std::make_shared<kesto::glib::Mainloop>();
    korvan::user::UserManager bareUsers(bareLoop);
    bareUsers.AddUser("bench", kPassword, kesto::UserType::kUserAdmin, "Ben", "Bench");
    // The Argon2 hashes made, by any thread, for the logins alone.
    static std::atomic<unsigned> hashes{0};
    korvan::user::PreparedPasswordHashes::SetHashObserver([] { ++hashes; });
    unsigned loginHashes = 0;
    double loginCpuMs = 0;
    double logoutCpuMs = 0;
    double bareCpuMs = 0;
    unsigned round = 0;
    for (auto _ : state) {
        const ServerCpu loginCpu;
        const unsigned hashesBefore = hashes.load();
        // Each login from a loopback address of its own, as from many browsers:
        // one host may open only so many sessions a minute.
        const std::string source = "127.1." + std::to_string(round / 250) + "." + std::to_string(round % 250 + 1);
        ++round;
        auto start = Clock::now();
        const auto opened = Exchange(port,
                                     Post("/api/user-manager/open-login-session-with-username", R"({"username":"bench"})"),
                                     source.c_str());
        if (opened.status != 200) {
            state.SkipWithError(("no session: " + opened.body).c_str());
            break;
        }
        openMs += since(start);
        const auto token = Member(opened.body, "loginSessionId");
        const auto key = kesto::DecodeBase64(Member(opened.body, "public_key"));
        const std::string bearer = "Authorization: Bearer " + token + "\r\n";
        start = Clock::now();
        const auto nonce = Member(Exchange(port, Get("/api/user-manager/nonce", bearer)).body, "data");
        nonceMs += since(start);
        const std::string message = nonce + kPassword;
        kesto::Binary sealed(message.size() + crypto_box_SEALBYTES);
        crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                        key.data());
        start = Clock::now();
        const auto login = Exchange(port, Post("/api/user-manager/login-with-password",
                                               R"({"password":")" + kesto::EncodeBase64(sealed) + R"("})", bearer));
        loginMs += since(start);
        if (login.status != 200) {
            state.SkipWithError(("login refused: " + login.body).c_str());
            break;
        }
        loginCpuMs += loginCpu.Ms();
        loginHashes += hashes.load() - hashesBefore;
        state.PauseTiming();
        const ServerCpu logoutCpu;
        instrument.LogOutOnLoop();
        logoutCpuMs += logoutCpu.Ms();
        instrument.WaitUntilLoginReady();
        const double bareStart = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        benchmark::DoNotOptimize(bareUsers.IsPasswordCorrect(std::string("bench"), std::string(kPassword)));
        bareCpuMs += CpuMs(CLOCK_PROCESS_CPUTIME_ID) - bareStart;
        state.ResumeTiming();
    }
    korvan::user::PreparedPasswordHashes::SetHashObserver(nullptr);
    // Where the time goes, per login: the three requests.
    const double logins = static_cast<double>(state.iterations());
    state.counters["open_ms"] = openMs / logins;
    state.counters["nonce_ms"] = nonceMs / logins;
    state.counters["login_ms"] = loginMs / logins;
    // Processor time: the three requests of a login, the logout after it (not
    // in the login's wall time) and one bare check, each per login.
    state.counters["login_cpu_ms"] = loginCpuMs / logins;
    state.counters["logout_cpu_ms"] = logoutCpuMs / logins;
    state.counters["bare_check_cpu_ms"] = bareCpuMs / logins;
    state.counters["hashes_per_login"] = loginHashes / logins;
    state.counters["login_cpu_per_check"] = bareCpuMs > 0 ? loginCpuMs / bareCpuMs : 0;
    state.counters["longest_turn_ms"] = meter.LongestMs();
    state.counters["longest_turn_cpu_ms"] = meter.LongestCpuMs();
    state.counters["idle_turn_ms"] = idleTurn;
}
BENCHMARK(BM_WebLogin)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stored hash and password, checked alone.
void BM_BareHashCheck(benchmark::State& state)
{
    Quiet();
    auto mainloop = std::make_shared<kesto::glib::Mainloop>();
    korvan::user::UserManager users(mainloop);
    users.AddUser("bench", kPassword, kesto::UserType::kUserAdmin, "Ben", "Bench");
    for (auto _ : state) {
        benchmark::DoNotOptimize(users.IsPasswordCorrect(std::string("bench"), std::string(kPassword)));
    }
}
BENCHMARK(BM_BareHashCheck)->Unit(benchmark::kMillisecond);

}  // namespace
