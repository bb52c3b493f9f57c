// User-name entries at the instrument, one after another, cycling through 20
// operators: each accepted name opens a login session that nobody logs in and
// nobody closes ("RETRY" from the password dialog asks for a name again). The
// figures are the time per entry over the first and the last hundred of 2,000
// entries, their ratio, and the user manager's session count at the end.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <easylogging++.h>
#include <glib.h>

#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/domains/StateDomainLogin.h"
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvan;

constexpr int kEntries = 2000;
constexpr int kWindow = 100;
constexpr int kOperators = 20;

void RunLoop()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void BM_LoginUserNameEntries(benchmark::State& state)
{
    // Without a window the keyboard logs an error on every entry; the figure is the states'.
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    for (auto _ : state) {
        auto mainloop = std::make_shared<kesto::glib::Mainloop>();
        auto globalStatus = std::make_shared<core::GlobalStatus>();
        auto loginService = std::make_shared<user::LoginService>();
        auto userManager = std::make_shared<user::UserManager>(
            mainloop, [globalStatus] { globalStatus->RequestRefresh(); });
        userManager->SetLoginService(loginService);
        for (int i = 0; i < kOperators; ++i) {
            userManager->AddUser("op" + std::to_string(i), "secret12", kesto::UserType::kOperator);
        }
        core::AppComponents::Members members;
        members.mainloop = mainloop;
        members.deviceManager = std::make_shared<DeviceManager>(mainloop);
        members.loginService = loginService;
        members.userManager = userManager;
        members.globalStatus = globalStatus;
        members.inactivityTimer = std::make_shared<kesto::InactivityTimer>(mainloop, util::SteadyClock());
        auto components = std::make_shared<core::AppComponents>(std::move(members));
        auto controller = std::make_shared<core::AppController>(components, nullptr, components->GetDeviceManager());
        controller->ChangeToDomainLogin();
        RunLoop();

        std::vector<double> seconds;
        seconds.reserve(kEntries);
        for (int i = 0; i < kEntries; ++i) {
            const auto start = Clock::now();
            auto* entry = dynamic_cast<core::AppStateKeyboardInput*>(controller->GetCurrentState().get());
            entry->OnKeyboardInputComplete("op" + std::to_string(i % kOperators));
            RunLoop();
            dynamic_cast<core::StateDomainLogin&>(controller->GetCurrentDomain()).ChangeToStateEnterUserName();
            RunLoop();
            seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        double first = 0;
        double last = 0;
        for (int i = 0; i < kWindow; ++i) {
            first += seconds[i];
            last += seconds[kEntries - kWindow + i];
        }
        state.counters["first100_us_per_entry"] = 1e6 * first / kWindow;
        state.counters["last100_us_per_entry"] = 1e6 * last / kWindow;
        state.counters["last_to_first"] = last / first;
        state.counters["sessions"] = static_cast<double>(userManager->GetLoginSessionCount());
        controller.reset();
        RunLoop();
    }
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "true");
}

}  // namespace

BENCHMARK(BM_LoginUserNameEntries)->Unit(benchmark::kMillisecond)->Iterations(3);
