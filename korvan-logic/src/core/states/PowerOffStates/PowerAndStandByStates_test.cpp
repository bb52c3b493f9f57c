/*
 * Tests the power-off and stand-by states against a recording power manager, a head that answers
 * on command and a panel that logs its switching. The fixture rebuilds the application components
 * around these fakes, with the brightness and wake alarm files in a temporary directory. A test
 * enters a domain, answers for the head, moves virtual time forward and runs the loop, then checks
 * the state name and the recorded calls. The order matters: while the head has not answered, the
 * states wait for it.
 */
#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>

#include "../../CoreTestSupport.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/core/states/PowerOffStates/AppStateCharging.h"
#include "korvan-logic/core/states/PowerOffStates/AppStateEnterPowerDown.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// The power manager of the board: records every switch, answers what the test sets.
class RecordingPowerManager : public FakePowerManager {
public:
    bool SwitchToOn() override { return Record("SwitchToOn"); }
    bool SwitchToStandbyWithPower() override { return Record("SwitchToStandbyWithPower"); }
    bool SwitchToStandby() override
    {
        // Recorded first, then the hook runs inside the call, in place of the time the board
        // sleeps. What it writes to the alarm file is what the state finds on waking. Tests
        // without a hook skip it, as calling an empty std::function throws.
        Record("SwitchToStandby");
        if (onStandby) {
            onStandby();
        }
        return true;
    }
    bool SwitchToPowerOff() override { return Record("SwitchToPowerOff"); }
    bool SwitchToPowerOffWithPower() override { return Record("SwitchToPowerOffWithPower"); }
    // The line stays high from here on, as nothing in the fake lowers it.
    void SimulatePowerEnable() override { powerEnable = true; }
    bool IsPowerEnableHigh() override { return powerEnable; }
    float GetStateOfCharge() override { return stateOfCharge; }
    float GetBatteryVoltage() override { return batteryVoltage; }

    bool Record(const std::string& call)
    {
        calls.push_back(call);
        return true;
    }

    bool powerEnable = false;
    float stateOfCharge = 0.5F;
    // Above the 6.5 that the charging state falls back to without configurations.
    float batteryVoltage = 7.0F;
    std::function<void()> onStandby;
};

// A head that answers its switch-off only when the test says so.
class HeldHeadPower : public FakeHeadPower {
public:
    bool TurnOff(PowerStateCallback callback) override
    {
        // Only stores the callback; true reports the request as accepted while the answer is still
        // open.
        pending.push_back(std::move(callback));
        return true;
    }
    void Answer(SimpleHeadPowerStateId state)
    {
        // The list is taken out before the calls, because a callback may lead to a new TurnOff
        // that adds to pending, which would invalidate the loop. The clear gives the moved-from
        // vector a defined empty state.
        auto callbacks = std::move(pending);
        pending.clear();
        for (auto& callback : callbacks) {
            callback(state);
        }
    }
    std::vector<PowerStateCallback> pending;
};

// Logs the LCD switching in order, so a test can look for an "off" without a display.
class RecordingPanel : public IDisplayPower {
public:
    void TurnOnLcd() override { calls.push_back("on"); }
    void TurnOffLcd() override { calls.push_back("off"); }
    std::vector<std::string> calls;
};

class PowerStatesTest : public CoreTest {
protected:
    PowerStatesTest()
    {
        // The head's power part is replaced before any state can ask it to switch off.
        head->power = headPower;
        dir.WriteFile("max_brightness", "7\n");
        dir.WriteFile("brightness", "0");
        std::filesystem::create_directories(dir.Path() / "sys/class/rtc/rtc0");
        config->GetJson()["DisplayController"]["MaxBrightnessDevicePath"] = dir / "max_brightness";
        config->GetJson()["DisplayController"]["BrightnessDevicePath"] = dir / "brightness";
        // One second of dimming, which the tests cover by advancing 2 or 5 seconds.
        config->GetJson()["DimmTimeInSec"] = 1;
        // Sends the wake alarm access to the directory created above and not to the machine's own
        // clock device.
        config->GetJson()["PowerManager"]["SysfsRoot"] = dir.Path().string();
        auto file = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
        settings = std::make_shared<Settings>(mainloop, file(), file(), file(), file(), audit, nullptr);

        // The controller made by the base fixture is dropped before its components are replaced;
        // MakeController builds a new one on the new set.
        controller.reset();
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.configurations = configurations;
        members.settings = settings;
        members.deviceManager =
            std::make_shared<DeviceManager>(panel, audit, settings, configurations, nullptr, mainloop);
        members.powerManager = power;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.flashMonitor = flashMonitor;
        members.statusLedController = statusLed;
        components = std::make_shared<AppComponents>(std::move(members));
        MakeController();
    }

    long Calls(const std::string& name) const { return std::count(power->calls.begin(), power->calls.end(), name); }
    // Reads what the code under test left in the alarm file; SetWakeAlarm plays the other side.
    std::string WakeAlarm() const { return dir.ReadFile("sys/class/rtc/rtc0/wakealarm"); }
    void SetWakeAlarm(const std::string& text) { dir.WriteFile("sys/class/rtc/rtc0/wakealarm", text); }

    void EnterPowerOff()
    {
        // Zero asks for an ordinary power-off without battery protection. The first state depends
        // on the supply: Charging with a power source, PowerDown without.
        controller->ChangeToDomainPowerOff(0);
        Run();
        ASSERT_EQ(controller->GetCurrentDomainName(), "PowerOff");
    }

    kesto::testing::TempDir dir;
    // Shared with the configurations object, so the tests can still change a value after the
    // fixture is built.
    std::shared_ptr<kesto::JsonFile> config = std::make_shared<kesto::JsonFile>(nullptr);
    std::shared_ptr<settings::Configurations> configurations = std::make_shared<settings::Configurations>(config);
    std::shared_ptr<Settings> settings;
    std::shared_ptr<RecordingPanel> panel = std::make_shared<RecordingPanel>();
    std::shared_ptr<RecordingPowerManager> power = std::make_shared<RecordingPowerManager>();
    std::shared_ptr<HeldHeadPower> headPower = std::make_shared<HeldHeadPower>();
};

TEST_F(PowerStatesTest, PowerDownSwitchesTheBoardOffOnceAfterTheHeadIsOff)
{
    EnterPowerOff();
    EXPECT_EQ(CurrentStateName(), "PowerDown");
    // Exactly one switch-off request must be waiting, otherwise the answer below would prove
    // nothing.
    ASSERT_EQ(headPower->pending.size(), 1U);
    mainloop->Advance(1500ms);
    EXPECT_EQ(Calls("SwitchToPowerOff"), 0) << "switched off before the head";

    headPower->Answer(SimpleHeadPowerStateId::TurnedOff);
    mainloop->Advance(1500ms);
    // Several more periods pass to show that the switch-off is not repeated.
    mainloop->Advance(10s);
    EXPECT_EQ(Calls("SwitchToPowerOff"), 1);
}

// A silent head does not keep the board on: without this the instrument could
// not be switched off from its own display. A head that reports a failed
// switch-off stops an ordinary power-off on the error screen; a battery that
// is running out is protected all the same.
TEST_F(PowerStatesTest, PowerDownGoesOffAfterBoundedWaitOrStopsOnTheErrorOfAFailingHead)
{
    struct Case {
        const char* name;
        bool silent;
        int batteryProtection;
        bool poweredOff;
    };
    for (const Case& c : {Case{"silent head", true, 0, true}, Case{"failing head", false, 0, false},
                          Case{"failing head, battery protected", false, 1, true}}) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so calls and audit entries of the previous round are
        // dropped first.
        power->calls.clear();
        audit->Clear();
        controller->ChangeToDomainPowerOff(c.batteryProtection);
        Run();
        ASSERT_EQ(controller->GetCurrentDomainName(), "PowerOff");
        // Any answer other than TurnedOff counts as a failure, so Ready stands for a head that
        // stayed on.
        if (!c.silent) {
            headPower->Answer(SimpleHeadPowerStateId::Ready);
            Run();
        }
        // One period short of the limit. The silent head must still be waited for and the ordinary
        // failure never powers off, so both expect 0; the protected battery went off at the first
        // period and expects 1.
        mainloop->Advance(1500ms * (AppStateEnterPowerDown::kHeadOffPeriods - 1));
        EXPECT_EQ(Calls("SwitchToPowerOff"), c.silent || !c.poweredOff ? 0 : 1);
        // This period reaches the limit for the silent head. The ten seconds after it show that no
        // second switch-off follows.
        mainloop->Advance(1500ms);
        mainloop->Advance(10s);
        Run();
        EXPECT_EQ(Calls("SwitchToPowerOff"), c.poweredOff ? 1 : 0);
        EXPECT_EQ(controller->GetCurrentDomainName(), c.poweredOff ? "PowerOff" : "Error");
        if (!c.poweredOff) {
            EXPECT_EQ(controller->GetErrorCode(), -82001);
        }
        // One entry with the same code in every case, though it is written on three different
        // paths: the bounded wait, the error screen and the battery protection.
        ASSERT_EQ(audit->Entries().size(), 1U);
        EXPECT_EQ(audit->Entries().front().message, "-82001");
        // The silent case leaves its callback waiting. Without the clear, the next round's Answer
        // would also call into the earlier state. Going to the menu makes the next round enter a
        // new power-off state.
        headPower->pending.clear();
        controller->ChangeToDomainMenuScreen();
        Run();
    }
}

TEST_F(PowerStatesTest, ChargingShowsTruncatedPercentAndPowersDownAfterTenTicksWithoutUsb)
{
    // 57.9 is cut to 57 and not rounded to 58.
    EXPECT_EQ(AppStateCharging::ChargePercent(0.579F), 57);
    EXPECT_EQ(AppStateCharging::ChargePercent(1.0F), 100);

    power->powerSourceAttached = true;
    EnterPowerOff();
    ASSERT_EQ(CurrentStateName(), "Charging");
    power->powerSourceAttached = false;
    // The counter starts at 10, so nine ticks without power leave 1. The dimming is over by then,
    // but the head has not answered, which keeps the state from moving on to PowerOffWithPower.
    mainloop->Advance(250ms * 9);
    Run();
    EXPECT_EQ(CurrentStateName(), "Charging");
    power->powerSourceAttached = true;  // counter 1 -> 2
    mainloop->Advance(250ms);
    power->powerSourceAttached = false;
    // From 2 back to 1, so still charging; the next tick without power reaches 0 and powers down.
    mainloop->Advance(250ms);
    Run();
    EXPECT_EQ(CurrentStateName(), "Charging");
    mainloop->Advance(250ms);
    Run();
    EXPECT_EQ(CurrentStateName(), "PowerDown");
}

TEST_F(PowerStatesTest, ChargingDimsThenGoesOffWithPowerAndThePowerButtonWakesIt)
{
    power->powerSourceAttached = true;
    EnterPowerOff();
    // Both conditions are needed to leave Charging: the head's answer here and the end of the
    // dimming, which falls within the five seconds.
    headPower->Answer(SimpleHeadPowerStateId::TurnedOff);
    mainloop->Advance(5s);
    Run();
    ASSERT_EQ(CurrentStateName(), "PowerOffWithPower");
    EXPECT_EQ(Calls("SwitchToPowerOffWithPower"), 1);
    EXPECT_THAT(panel->calls, ::testing::Contains("off"));

    controller->OnPowerButtonPressed();
    Run();
    // The button wakes the board only as far as the charging screen; it does not start the system.
    EXPECT_EQ(CurrentStateName(), "Charging");
    EXPECT_EQ(Calls("SwitchToOn"), 1);
}

TEST_F(PowerStatesTest, WebRequestForAForbiddenDomainIsRefusedBeforeWakingAnything)
{
    power->powerSourceAttached = true;
    EnterPowerOff();
    headPower->Answer(SimpleHeadPowerStateId::TurnedOff);
    mainloop->Advance(5s);
    Run();
    ASSERT_EQ(CurrentStateName(), "PowerOffWithPower");

    EXPECT_EQ(controller->RequestDomain("Seal"),
              "It is not possible to change to Seal from PowerOffWithPower in PowerOff");
    Run();
    // No SwitchToOn may be recorded, which shows that the name was checked before the wake-up.
    EXPECT_EQ(Calls("SwitchToOn"), 0);
    EXPECT_EQ(CurrentStateName(), "PowerOffWithPower");

    // An allowed name wakes the board once and arrives in the requested domain.
    EXPECT_EQ(controller->RequestDomain("LeakTest"), std::nullopt);
    Run();
    EXPECT_EQ(Calls("SwitchToOn"), 1);
    EXPECT_EQ(controller->GetCurrentDomainName(), "LeakTest");
}

class StandByStatesTest : public PowerStatesTest {
protected:
    void EnterStandByAndDim()
    {
        controller->ChangeToDomainStandBy();
        Run();
        ASSERT_EQ(CurrentStateName(), "EnterStandBy");
        headPower->Answer(SimpleHeadPowerStateId::TurnedOff);
        // Longer than the configured second of dimming, so the state has both the head's answer
        // and a dark display.
        mainloop->Advance(2s);
        Run();
    }
};

TEST_F(StandByStatesTest, WakeWithThePendingAlarmClearsItAndGoesToTheStartUp)
{
    config->GetJson()["PowerManager"]["RtcShutdownDelaySeconds"] = 600;
    // The alarm file still holds a time after the sleep, so the alarm has not fired and something
    // else woke the board. The state must then write 0 to disarm it and go to the start-up.
    power->onStandby = [this] { SetWakeAlarm("1735877706\n"); };
    EnterStandByAndDim();
    EXPECT_EQ(Calls("SwitchToStandby"), 1);
    Run();
    EXPECT_EQ(WakeAlarm(), "0");
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
    EXPECT_EQ(Calls("SwitchToOn"), 1);
}

TEST_F(StandByStatesTest, WakeByTheFiredAlarmPowersOff)
{
    config->GetJson()["PowerManager"]["RtcShutdownDelaySeconds"] = 600;
    // An empty file after an armed alarm means that the alarm has fired: the delay has run out, so
    // the board powers off and does not start.
    power->onStandby = [this] { SetWakeAlarm(""); };
    EnterStandByAndDim();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");
}

// With no alarm armed an empty alarm file says nothing about why the board woke.
TEST_F(StandByStatesTest, WakeWithoutArmedAlarmDoesNotPowerOff)
{
    // The same empty file as in the test before, but no shutdown delay is configured, so it must
    // lead to the start-up.
    power->onStandby = [this] { SetWakeAlarm(""); };
    EnterStandByAndDim();
    Run();
    EXPECT_EQ(Calls("SwitchToStandby"), 1);
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
}

TEST_F(StandByStatesTest, WithUsbPowerTheBoardStaysUpUntilThePowerGoes)
{
    power->powerSourceAttached = true;
    EnterStandByAndDim();
    EXPECT_EQ(CurrentStateName(), "StandByWithPower");
    EXPECT_EQ(Calls("SwitchToStandbyWithPower"), 1);
    // With a supply only the stand-by with power is used; the deeper one must wait until the
    // supply is gone.
    EXPECT_EQ(Calls("SwitchToStandby"), 0);

    EXPECT_EQ(controller->RequestDomain("Seal"),
              "It is not possible to change to Seal from StandByWithPower in StandBy");
    power->powerSourceAttached = false;
    // One tick without power is enough here, unlike in the charging state, which counts ten.
    mainloop->Advance(250ms);
    Run();
    EXPECT_EQ(Calls("SwitchToStandby"), 1);
}

}  // namespace
}  // namespace korvan::core::testing
