/*
 * Builds the power library on simulated hardware for tests and records what it does. The
 * constructor wires charger, controller, USB port, context and both managers together and replaces
 * the global command runner; the destructor puts the old runner back. Tests then act through
 * powerManager or stateManager and read the traces: events, actions, audit messages, CPU modes and
 * program runs. ClearTraces separates the set-up from the step under test.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kesto-power/BatteryController.h"
#include "kesto-power/PowerFakes.h"
#include "kesto-power/PowerManager.h"
#include "kesto-power/PowerStateManager.h"
#include "kesto-power/UsbPdFake.h"
#include "kesto-utils/CommandRunner.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto::testing {

// Starts nothing; keeps every argument vector and answers with status.
class ArgvRunner : public ICommandRunner {
public:
    int Shell(const std::string& command) override
    {
        shell.push_back(command);
        return status;
    }
    // Succeeds with empty output whatever status is set to.
    std::optional<std::string> ShellOutput(const std::string& command) override
    {
        shell.push_back(command);
        return std::string();
    }
    std::optional<ProgramResult> Run(const std::vector<std::string>& argv, const std::optional<std::string>&) override
    {
        runs.push_back(argv);
        return ProgramResult{status, ""};
    }
    // Programs started by argument vector are kept apart from shell commands, so tests can count
    // them separately.
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> shell;
    // Set by a test to make Shell and Run report a failure.
    int status = 0;
};

// Hears the power events.
class EventListener : public PowerStateManagerObserverInterface {
public:
    void OnPowerEvent(PowerEvent event) override { events.push_back(event); }
    std::vector<PowerEvent> events;
};

// The power library on its simulated twins, with the power-state and wake-alarm
// files below a temporary sysfs root and a runner that starts nothing.
struct PowerRig {
    // The paths in config must be set before PowerManager receives it, and the listener is added
    // before the state machine is initialised.
    explicit PowerRig(PowerManager::Config config = {}, bool atexMode = false,
                      std::shared_ptr<IBatteryCharger> otherCharger = nullptr)
    {
        std::filesystem::create_directories(dir.Path() / "sys/power");
        std::filesystem::create_directories(dir.Path() / "sys/class/rtc/rtc0");
        config.sysfsRoot = dir.Path().string();
        config.batteryLogFile = dir / "log/korvan-power.log";
        previousRunner = SystemCommandHelper::SetRunner(runner);
        // The clock function captures this, so a rig must stay where it was constructed.
        charger = std::make_shared<BatteryChargerFake>([this] { return now; });
        controller = std::make_shared<BatteryController>(std::make_shared<ChargeEstimator>(), nullptr);
        // When otherCharger is given, the controller works on that one and the fake remains
        // unconnected.
        controller->Initialize({}, otherCharger ? otherCharger : charger, BatteryController::Config{}, nullptr, std::make_shared<UsbConFake>(),
                               report, nullptr);
        // Without a voltage monitor and main loop the port does not poll by itself.
        usbPd = std::make_shared<UsbPdFake>(IUsbPd::Config{}, nullptr, nullptr);
        context = std::make_shared<PowerContext>(controller, usbPd, std::make_shared<PowerOnOff>(),
                                                 std::make_shared<AtexGPIOController>(atexMode, nullptr),
                                                 PowerContext::VoltageMonitorMap{}, cpu, report);
        powerManager = std::make_shared<PowerManager>(config);
        stateManager->AddObserver(listener);
        powerManager->Initialize(context, stateManager, [this](unsigned action) { actions.push_back(action); });
        stateManager->InitializeStateMachine(context, powerManager, config.minBatChargeCalibPercent, {}, {});
    }
    // The runner is shared beyond this rig, so rigs that overlap must be destroyed in reverse
    // order of creation.
    ~PowerRig() { SystemCommandHelper::SetRunner(previousRunner); }

    // Moves the battery model on by seconds and lets the controller see it.
    void Advance(int seconds)
    {
        now += std::chrono::seconds(seconds);
        powerManager->Process();
    }

    std::vector<std::string> Audit() const
    {
        std::vector<std::string> messages;
        for (const auto& entry : report->Entries()) {
            messages.push_back(entry.message);
        }
        return messages;
    }

    void ClearTraces()
    {
        report->Clear();
        // The CPU fake's list is not emptied; its length is remembered instead as the start of the
        // new part.
        cpuModesSeen = cpu->GetModes().size();
        listener->events.clear();
        actions.clear();
        runner->runs.clear();
    }

    // Returns the modes recorded since ClearTraces: with three entries and cpuModesSeen at 2, only
    // the third.
    std::vector<std::string> NewCpuModes() const
    {
        const auto& modes = cpu->GetModes();
        return {modes.begin() + static_cast<std::ptrdiff_t>(cpuModesSeen), modes.end()};
    }

    // Declared first and therefore destroyed last, after the rig has let go of the objects that
    // use paths below it.
    TempDir dir;
    std::shared_ptr<ArgvRunner> runner = std::make_shared<ArgvRunner>();
    std::shared_ptr<ICommandRunner> previousRunner;
    // Simulated time; it stands still unless a test moves it, so results do not depend on real run
    // time.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::shared_ptr<RecordingReportWriter> report = std::make_shared<RecordingReportWriter>();
    std::shared_ptr<CpuPowerManagerFake> cpu = std::make_shared<CpuPowerManagerFake>();
    std::size_t cpuModesSeen = 0;
    std::shared_ptr<BatteryChargerFake> charger;
    std::shared_ptr<BatteryController> controller;
    std::shared_ptr<UsbPdFake> usbPd;
    std::shared_ptr<PowerContext> context;
    std::shared_ptr<PowerManager> powerManager;
    std::shared_ptr<PowerStateManager> stateManager = std::make_shared<PowerStateManager>();
    std::shared_ptr<EventListener> listener = std::make_shared<EventListener>();
    // Action numbers passed to the callback given to PowerManager, in order.
    std::vector<unsigned> actions;
};

}  // namespace kesto::testing
