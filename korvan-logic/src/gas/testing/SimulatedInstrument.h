/*
 * Assembles the head side of the instrument on a virtual-time loop, so that tests can run it and
 * restart it. Start creates the head and its controller, connects them to the simulator front and
 * runs the loop until idle; Stop releases both. Everything else is created once and survives a
 * Stop followed by a Start, which therefore acts as a power cycle on the same directories,
 * settings and audit trail.
 */
#pragma once

// The instrument's head side as the desktop configuration builds it: the
// simulated head behind the real head controller, its certificate files in a
// configuration directory of the test, and the simulated anemometer following
// the simulated blower through the simulator front. Virtual time.

#include <memory>

#include "core/CoreTestSupport.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan::gas::testing {

// Answers that calibration is in progress at every call, whatever state the base fake is in.
class CalibratingPowerManager : public core::testing::FakePowerManager {
public:
    bool IsCalibrating() override { return true; }
};

class SimulatedInstrument {
public:
    // The power state is set first, because Start hands power to the new head and questions it at
    // once.
    SimulatedInstrument()
    {
        power->state = SimpleHeadPowerStateId::Ready;
        Start();
    }

    // After the normal stop, the simulator front is given empty references in place of the loop,
    // anemometer and head from Start. The last run lets work queued by that finish while the
    // members still exist.
    ~SimulatedInstrument()
    {
        Stop();
        simulation->Initialize(nullptr, {}, nullptr);
        kesto::testing::RunUntilIdle();
    }

    // Builds the head side on the configuration directory, as at power-on.
    void Start()
    {
        // Both directories are members, so a second Start looks in the same places and finds files
        // left by the earlier run.
        auto repository = std::make_shared<FileRepository>(
            std::make_shared<FileLocator>(FileLocator::Paths{config.Path().string(), scratch.Path().string(), ""}),
            nullptr, nullptr);
        head = std::make_shared<SimpleHeadCommandsSim>(loop, power, repository, audit);
        controller = std::make_shared<SimpleHeadController>(loop, audit, powerManager, configurations,
                                                            settings->GetSettingsRepository());
        controller->Initialize(head, nullptr, power);
        // The handler captures this and appends to jobs, which Start does not clear: after a
        // restart the list still begins with the results from before it.
        controller->AsyncJobCompleted.Connect(
            [this](bool ok, SimpleHeadControllerAsyncJob job) { jobs.emplace_back(ok, job); });
        // The front has to know the anemometer and the new head before its simulator is enabled.
        simulation->Initialize(loop, anemometer, head);
        simulation->EnableAnemometerSimulator();
        static_cast<void>(head->GetState());  // the head initialisation's first question
        kesto::testing::RunUntilIdle();
    }

    // Undoes Start in reverse: the simulator is switched off while head and controller still
    // exist, then the controller goes before the head it was initialised with. The final run
    // handles what the shutdown queued.
    void Stop()
    {
        simulation->DisableAnemometerSimulator();
        controller.reset();
        head.reset();
        kesto::testing::RunUntilIdle();
    }

    // The order of the members matters, since their initialisers use earlier ones: settings needs
    // loop and audit, configurations needs configFile, and anemometer needs loop.
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    kesto::testing::TempDir config;
    kesto::testing::TempDir scratch;
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<Settings> settings = std::make_shared<Settings>(
        loop, std::make_shared<kesto::JsonFile>(nullptr), std::make_shared<kesto::JsonFile>(nullptr),
        std::make_shared<kesto::JsonFile>(nullptr), std::make_shared<kesto::JsonFile>(nullptr), audit, nullptr);
    std::shared_ptr<kesto::JsonFile> configFile = std::make_shared<kesto::JsonFile>(nullptr);
    std::shared_ptr<settings::Configurations> configurations = std::make_shared<settings::Configurations>(configFile);
    std::shared_ptr<core::testing::FakeHeadPower> power = std::make_shared<core::testing::FakeHeadPower>();
    std::shared_ptr<CalibratingPowerManager> powerManager = std::make_shared<CalibratingPowerManager>();
    std::shared_ptr<AnemometerController> anemometer = std::make_shared<AnemometerController>(
        loop, std::make_shared<PellanCommands>(), std::make_shared<PellanDataTypeConverter>());
    std::shared_ptr<SimulatorManager> simulation = std::make_shared<SimulatorManager>();
    std::shared_ptr<SimpleHeadCommandsSim> head;
    std::shared_ptr<SimpleHeadController> controller;
    // Outcome and kind of each completed controller job, in order of completion.
    std::vector<std::pair<bool, SimpleHeadControllerAsyncJob>> jobs;
};

}  // namespace korvan::gas::testing
