/*
 * Runs the power glue with a real power manager and state manager on top of fake hardware,
 * recorded commands and virtual time. The fixture builds the parts, and Start connects them in the
 * order they need. The tests then look at the device state and battery data that the glue reports.
 */
#include "korvan-logic/util/PowerManagerGlue.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-power/PowerFakes.h"
#include "kesto-power/UsbPdFake.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"

namespace korvan {
namespace {

class PowerManagerGlueTest : public ::testing::Test {
protected:
    PowerManagerGlueTest()
    {
        // The manager's sysfs root points into the temporary directory, so the directory is made
        // before the glue is built.
        std::filesystem::create_directories(dir.Path() / "sys/power");
        kesto::PowerManager::Config config;
        config.sysfsRoot = dir.Path().string();
        config.batteryLogFile = dir / "log/korvan-power.log";
        glue = std::make_shared<PowerManagerGlue>(config, mainloop);
        auto controller = std::make_shared<kesto::BatteryController>(std::make_shared<kesto::ChargeEstimator>(), nullptr);
        controller->Initialize({}, std::make_shared<kesto::BatteryChargerFake>(), {}, nullptr,
                               std::make_shared<kesto::UsbConFake>(), report, nullptr);
        context = std::make_shared<kesto::PowerContext>(
            controller, std::make_shared<kesto::UsbPdFake>(kesto::IUsbPd::Config{}, nullptr, nullptr),
            std::make_shared<kesto::PowerOnOff>(), std::make_shared<kesto::AtexGPIOController>(false, nullptr),
            kesto::PowerContext::VoltageMonitorMap{}, std::make_shared<kesto::CpuPowerManagerFake>(), report);
    }

    // The glue is initialized first so that its action handler is in place when the state machine
    // starts; the first test expects the on state right afterwards.
    void Start()
    {
        glue->Initialize(context, stateManager);
        stateManager->InitializeStateMachine(context, glue->GetPowerManager(), 15, {}, {});
    }

    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::testing::RecordingCommandRunner> runner =
        std::make_shared<kesto::testing::RecordingCommandRunner>();
    // Takes the runner in its initializer and therefore has to be declared after it.
    kesto::testing::ScopedCommandRunner scopedRunner{runner};
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<kesto::testing::RecordingReportWriter> report =
        std::make_shared<kesto::testing::RecordingReportWriter>();
    std::shared_ptr<kesto::PowerContext> context;
    std::shared_ptr<kesto::PowerStateManager> stateManager = std::make_shared<kesto::PowerStateManager>();
    // Declared last and so released first, while the loop and the temporary directory still exist.
    std::shared_ptr<PowerManagerGlue> glue;
};

TEST_F(PowerManagerGlueTest, DeviceStateFollowsThePowerActions)
{
    EXPECT_EQ(DeviceState::Off, glue->GetDeviceState()) << "the web refuses work until the on state is entered";
    Start();
    EXPECT_EQ(DeviceState::On, glue->GetDeviceState());
    ASSERT_TRUE(glue->SwitchToStandby());
    EXPECT_EQ(DeviceState::Standby, glue->GetDeviceState());
    EXPECT_EQ(1, report->CountMessage("Instrument switched to standby"));
    ASSERT_TRUE(glue->SwitchToOn());
    EXPECT_EQ(DeviceState::On, glue->GetDeviceState());

    // Makes the recorded shutdown command report a failure, so the test can follow the way back to
    // the on state.
    runner->SetStatus("/usr/bin/sudo /usr/sbin/shutdown -P now", 256);
    EXPECT_FALSE(glue->SwitchToPowerOff());
    EXPECT_EQ(DeviceState::On, glue->GetDeviceState()) << "back on after a shut-down that failed";

    // Action 3 leads to the state numbered 2. Action 4 is unknown to the glue and must leave that
    // state in place.
    glue->OnPowerAction(3);
    EXPECT_EQ(2, static_cast<int>(glue->GetDeviceState()));
    glue->OnPowerAction(4);
    EXPECT_EQ(2, static_cast<int>(glue->GetDeviceState()));
}

TEST_F(PowerManagerGlueTest, TimerRunsTheProcessStepEveryPeriod)
{
    Start();
    // Start arms the timer but does not run the step itself; the first one needs time to pass.
    EXPECT_EQ(0.0F, glue->GetBatteryData().charge) << "no step yet";
    // The configuration keeps its default period, and two virtual seconds are enough for at least
    // one step.
    mainloop->Advance(std::chrono::seconds(2));
    EXPECT_GT(glue->GetBatteryData().charge, 0.0F);
}

}  // namespace
}  // namespace korvan
