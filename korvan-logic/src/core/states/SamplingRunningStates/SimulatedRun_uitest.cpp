// A run through the composition root as it is built away from the instrument:
// simulated head, simulated power hardware, the real report store, the screen
// in a window, on virtual time.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "kesto-hal/GpioFake.h"
#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "head_generated.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "core/mixins/MixinUiFixture.h"
#include "local_ui/UiTestSupport.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;
using core::testing::LayerShown;

class SimulatedRunUiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kesto::SystemCommandHelper::SetRunner(runner);
        dir.WriteFile("korvan-app-logger.conf", "* GLOBAL:\n   TO_FILE = false\n   TO_STANDARD_OUTPUT = false\n");
        dir.WriteFile("korvan-app-config.json", "{}");
        machine.WriteFile("cpuinfo", "flags\t\t: fpu hypervisor\n");
        std::filesystem::create_directories(machine.Path() / "proc");
        std::filesystem::rename(machine.Path() / "cpuinfo", machine.Path() / "proc/cpuinfo");
        hardware.machineRootDirectory = machine.Path().string();
        hardware.cpuGovernorPath = machine / "scaling_governor";
        hardware.gpioController = std::make_shared<kesto::GpioControllerFake>();
        factory = std::make_unique<Factory>(mainloop, nullptr,
                                            local_ui::testing::MakeResourceLocator(dir.Path().string()), hardware);
        factory->Init();
        window.set_default_size(320, 240);
        window.add(*factory->GetScreen());
        window.show_all();
        Advance(2s);
    }
    void TearDown() override
    {
        window.remove();
        factory.reset();
        kesto::testing::RunUntilIdle();
        kesto::SystemCommandHelper::SetRunner(nullptr);
    }

    void Advance(kesto::Duration span)
    {
        mainloop->Advance(span);
        local_ui::testing::Pump(std::chrono::milliseconds(30));
    }
    // Advances a quarter second at a time, up to limit, until the predicate holds.
    template <class Predicate>
    bool AdvanceUntil(Predicate predicate, kesto::Duration limit, kesto::Duration* taken = nullptr)
    {
        kesto::Duration spent{0};
        while (!predicate() && spent < limit) {
            Advance(250ms);
            spent += 250ms;
        }
        if (taken != nullptr) {
            *taken = spent;
        }
        return predicate();
    }
    // The head is switched on before a run and asked for its state once, as the
    // head's initialisation does, so the run's start finds it ready.
    void SwitchHeadOn()
    {
        const auto head = factory->GetSimpleHeadController();
        head->TurnOnSimpleHead([](SimpleHeadPowerStateId) {});
        ASSERT_TRUE(AdvanceUntil(
            [&head] {
                const auto power = head->GetSimpleHeadPower();
                return power && power->GetStateId() == SimpleHeadPowerStateId::Ready && power->IsStateEntered() &&
                       !head->IsAsyncJobRunning();
            },
            30s));
        ASSERT_TRUE(head->GetSimpleHeadState().has_value());
    }
    bool Shows(const std::string& text) const { return Progress().find(text) != std::string::npos; }
    core::AppController& Controller() const { return *factory->GetAppController(); }
    std::string State() const { return Controller().GetCurrentState()->GetName(); }
    bool Running() const { return Controller().GetCurrentDomainName() == core::StateDomainSamplingRunning::kName; }
    std::string Progress() const
    {
        return factory->GetSvgScreenRepository()->GetScreen("ProgressScreen")->GetFinalSVGData();
    }
    std::vector<std::string> Audited(const std::string& message) const
    {
        std::vector<report::IReportStore::Entry> entries;
        factory->GetReportStore()->GetEntries(entries, true, 0, 0);
        std::vector<std::string> parameters;
        for (const auto& entry : entries) {
            if (entry.message == message) {
                parameters.push_back(entry.parameter);
            }
        }
        return parameters;
    }

    std::shared_ptr<kesto::testing::RecordingCommandRunner> runner =
        std::make_shared<kesto::testing::RecordingCommandRunner>();
    kesto::testing::TempDir dir;
    kesto::testing::TempDir machine;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    Factory::Hardware hardware;
    std::unique_ptr<Factory> factory;
    Gtk::Window window;
};

TEST_F(SimulatedRunUiTest, ARunOnTheSimulatedHeadDelaysSamplesTenLitresAndSucceeds)
{
    SwitchHeadOn();

    auto record = std::make_unique<WritableSamplingStatus>();
    record->SetParameters(5s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 0s, 1);
    // The record travels on to the done domain after the run; it lives as long as that.
    const std::shared_ptr<SamplingResultController> result = record->result;
    Controller().ChangeToDomainSamplingRunning(std::move(record));
    Advance(0s);
    ASSERT_TRUE(Running());
    ASSERT_EQ(State(), "SamplingDelay");
    EXPECT_NE(Progress().find("DELAY"), std::string::npos);
    EXPECT_NE(Progress().find("00:05"), std::string::npos);
    EXPECT_NE(Progress().find("0:05"), std::string::npos);
    local_ui::testing::SaveScreenshot(window, "SimulatedRunDelay");
    const auto components = factory->GetAppComponents();
    EXPECT_TRUE(components->GetStatusLedController()->IsSwBlinkingRequested());
    EXPECT_TRUE(components->GetPowerManager()->IsSampling());

    ASSERT_TRUE(AdvanceUntil([this] { return Running() && State() == "SamplingProgress"; }, 60s));
    EXPECT_EQ(Audited("Start Sampling"), std::vector<std::string>{"STANDARD, 10 L, 5 s"});
    EXPECT_EQ(Audited("Blower started").size(), 1U);
    EXPECT_NE(Progress().find("SAMPLING"), std::string::npos);
    local_ui::testing::SaveScreenshot(window, "SimulatedRunSampling");

    kesto::Duration taken{0};
    ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() != "SamplingProgress"; }, 120s, &taken));
    EXPECT_EQ(result->GetResult(), SamplingResult::SUCCESS);
    // 10 L at 100 L/min, with the blower's ramp and the polling on top.
    EXPECT_GE(taken, 5s);
    EXPECT_LE(taken, 10s);

    // Leaving the run's domain ends the power manager's sampling state.
    Controller().ChangeToDomainAppStart();
    Advance(0s);
    EXPECT_FALSE(components->GetPowerManager()->IsSampling());
}

TEST_F(SimulatedRunUiTest, AnSqsRunWithAMissingLidWaitsTwiceAndEndsWithAWarning)
{
    SwitchHeadOn();
    auto record = std::make_unique<WritableSamplingStatus>();
    record->SetParameters(0s, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 5s, 3);
    const std::shared_ptr<SamplingResultController> result = record->result;
    const auto warnings = record->warnings;
    Controller().ChangeToDomainSamplingRunning(std::move(record));
    ASSERT_TRUE(AdvanceUntil([this] { return Running() && State() == "SamplingProgress"; }, 30s));

    auto* head = dynamic_cast<gas::SimpleHeadCommandsSim*>(factory->GetAppComponents()->GetSimpleHeadCommands().get());
    ASSERT_NE(head, nullptr);
    head->SetException(gas::Exception{Head::ExceptionType::kLidNotDetected, {}, "lid", std::nullopt});
    ASSERT_TRUE(AdvanceUntil([this] { return LayerShown(Progress(), "$[Lid]"); }, 10s));
    local_ui::testing::SaveScreenshot(window, "SimulatedRunLid");

    for (const char* waiting : {"1 / 3", "2 / 3"}) {
        SCOPED_TRACE(waiting);
        ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() == "SamplingSqsWait"; }, 60s));
        ASSERT_TRUE(Running());
        EXPECT_TRUE(Shows("SQS WAITING"));
        EXPECT_TRUE(Shows(waiting));
        ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() == "SamplingProgress"; }, 30s));
    }
    ASSERT_TRUE(AdvanceUntil([this] { return !Running() || State() != "SamplingProgress"; }, 60s));
    EXPECT_EQ(result->GetResult(), SamplingResult::SUCCESS_WITH_WARNING);
    EXPECT_EQ(warnings->count(Head::ExceptionType::kLidNotDetected), 1U);
    EXPECT_EQ(Audited("Start Sampling").size(), 3U);
}

}  // namespace
}  // namespace korvan::testing
