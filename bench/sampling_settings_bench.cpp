// The sampling settings screen as the settings state puts it up (battery,
// points of the head, settings, calibration status, approval mark) against a
// bare Show of the same lists. Needs an X display (DISPLAY); run it under Xvfb.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <easylogging++.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include "gas/testing/NullSimpleHeadController.h"
#include "kesto-utils/GlibMainloop.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateSamplingSettings.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/local_ui/SamplingSettingsScreen.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace {

using namespace korvan;
namespace fs = std::filesystem;

// Supplies the same two points to both benchmarks, so the settings state and the bare Show work on
// equal lists. Each call builds new CalibrationPoint objects, so pointers from two calls never
// compare equal even though their values do.
class TwoPointHead : public gas::testing::NullSimpleHeadController {
public:
    std::vector<std::shared_ptr<gas::CalibrationPoint>> GetCalibrationPoints() override
    {
        return {std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F),
                std::make_shared<gas::CalibrationPoint>("LOW", 28.3F)};
    }
};

// Dispatches whatever is ready on the default GLib context without blocking, and returns at the
// first iteration that finds nothing to do. A source that stays ready for ever would keep it from
// returning.
void RunLoop()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// One window and one settings state for the whole run.
struct Fixture {
    // The members with initialisers (mainloop, head, loginService, userManager, status) already
    // exist when this body runs. GTK and gtkmm must be initialised first, so callers go through
    // HaveDisplay before Get.
    Fixture()
    {
        el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string; on
        // success it then holds the real path.
        std::string pattern = (fs::temp_directory_path() / "korvan-settings-bench-XXXXXX").string();
        directory = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        FileLocator::Paths paths;
        paths.configuration = directory;
        paths.temporaryBase = directory;
        auto locator = std::make_shared<FileLocator>(paths);
        locator->AddResourcePath(KORVAN_BENCH_RESOURCES);
        window = std::make_shared<local_ui::MainWindow>(locator);
        // The window may have no screen yet when its constructor returns, so the loop is run until
        // one appears. TRUE lets an iteration sleep until a source is ready; the bound of 1000
        // counts iterations, not time.
        for (int i = 0; i < 1000 && !window->GetScreen(); ++i) {
            g_main_context_iteration(nullptr, TRUE);
        }
        // Start-up work still queued is run here, so that it is not charged to the first timed
        // iteration.
        RunLoop();
        // The window's factory sets the loggers up anew.
        el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
        // Taken from the window's own factory, so the state and the bare Show read the same
        // Settings object.
        settings = window->GetFactory()->GetSettings();
        core::AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = window->GetFactory()->GetSvgScreenRepository();
        members.settings = settings;
        members.deviceManager = std::make_shared<DeviceManager>(mainloop);
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = head;
        members.globalStatus = std::make_shared<core::GlobalStatus>();
        members.inactivityTimer = std::make_shared<kesto::InactivityTimer>(mainloop, util::SteadyClock());
        // The members are moved from here, so later code must reach them through components or the
        // fixture's own fields.
        components = std::make_shared<core::AppComponents>(std::move(members));
        controller = std::make_shared<core::AppController>(components, nullptr, components->GetDeviceManager());
        // The domain gets a raw pointer to the controller and the state one to the domain, so each
        // has to be built after, and kept no longer than, the one it points to.
        domain = std::make_unique<core::StateDomainSamplingPrepare>(components, controller.get());
        // A unique_ptr cannot be copied, so status is bound by reference to the fixture's field.
        state = std::make_unique<core::AppStateSamplingSettings>(components, domain.get(), status);
    }
    // Built once and kept to the end of the process: the benchmark calls each
    // function several times, and one main window is what the program has.
    static Fixture& Get()
    {
        // A pointer that is never deleted, not a static object: no destructor runs at exit, when
        // GTK and other statics may already be gone.
        static Fixture* fixture = new Fixture();
        return *fixture;
    }

    std::string directory;
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<local_ui::MainWindow> window;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<TwoPointHead> head = std::make_shared<TwoPointHead>();
    std::shared_ptr<user::LoginService> loginService = std::make_shared<user::LoginService>();
    // Uses mainloop, so it must stay declared after it; members are initialised in the order of
    // declaration.
    std::shared_ptr<user::UserManager> userManager = std::make_shared<user::UserManager>(mainloop);
    std::shared_ptr<core::AppComponents> components;
    std::shared_ptr<core::AppController> controller;
    std::unique_ptr<core::StateDomainSamplingPrepare> domain;
    std::unique_ptr<WritableSamplingStatus> status = std::make_unique<WritableSamplingStatus>();
    // Declared after status, domain and controller, all of which its construction needs; reverse
    // destruction would also end it before them.
    std::unique_ptr<core::AppStateSamplingSettings> state;
};

// Initialisation is tried once per process and its result kept, also a failure. The skip is set on
// each state passed in, so every run without a display is reported.
bool HaveDisplay(benchmark::State& state)
{
    // Without DISPLAY the second test is not reached. gtk_init_check reports failure by its
    // result, where gtk_init would end the process.
    static const bool display = std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr);
    if (!display) {
        state.SkipWithError("needs an X display");
        return false;
    }
    // gtk_init_check sets up only the C library. The gtkmm wrapper types, normally registered by
    // constructing Gtk::Main, need this call before any widget is made.
    static const bool gtkmm = [] {
        Gtk::Main::init_gtkmm_internals();
        return true;
    }();
    return gtkmm;
}

void BM_SamplingSettingsInitScreen(benchmark::State& state)
{
    if (!HaveDisplay(state)) {
        return;
    }
    Fixture& fixture = Fixture::Get();
    for (auto _ : state) {
        fixture.state->InitScreen();
        // Inside the timed loop, so that work InitScreen leaves on the main loop counts for its
        // own iteration instead of piling up.
        RunLoop();
    }
}
BENCHMARK(BM_SamplingSettingsInitScreen)->Unit(benchmark::kMicrosecond);

// The lists are fetched before the loop, so the difference to BM_SamplingSettingsInitScreen is
// what the state adds around showing the screen.
void BM_SamplingSettingsBareShow(benchmark::State& state)
{
    if (!HaveDisplay(state)) {
        return;
    }
    Fixture& fixture = Fixture::Get();
    const auto points = fixture.head->GetCalibrationPoints();
    const auto volumes = fixture.settings->GetVolumes();
    const auto delays = fixture.settings->GetDelays();
    // A reference, not a copy; the lookup of SQSMode below is repeated, and timed, in each
    // iteration.
    auto& values = fixture.settings->GetSettingsRepository()->GetSettings();
    const auto screen = fixture.window->GetScreen()->GetSamplingSettingsScreen();
    for (auto _ : state) {
        // The callback is empty because nothing is confirmed here; it only fills the parameter.
        screen->Show(points, volumes, values["SQSMode"], delays,
                     [](std::chrono::seconds, float, std::shared_ptr<gas::CalibrationPoint>, std::chrono::seconds,
                        int) {});
        RunLoop();
    }
}
BENCHMARK(BM_SamplingSettingsBareShow)->Unit(benchmark::kMicrosecond);

}  // namespace
