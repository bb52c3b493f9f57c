/*
 * Drives the monitor through its timer and its logout signal and checks what reaches the screen,
 * the controller, the file system and the command runner. The fixture builds the components by
 * hand, initializes the monitor in its constructor and keeps both the loop's time and the wall
 * clock under the test's control. A test typically changes a fake or a file, calls NextSecond and
 * looks at the result. The count of voltage reads tells how many checks really did work.
 */
#include "korvan-logic/Application.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreTestSupport.h"
#include "kesto-linux/WifiInterface.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/core/domains/StateDomainPowerOff.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "local_ui/UiTestSupport.h"

namespace korvan {
namespace {

using core::testing::FakeHeadController;
using kesto::testing::RecordingCommandRunner;

// Compared with the recorded commands as a whole string, and also the key under which a test sets
// the command's exit status.
const std::string kCloseUpdate = "sudo -n /usr/sbin/iptables -F UPDATE";

// Starts as a healthy battery: 7.2 V lies above the 5.4 V limit, so a test that leaves it alone
// causes no power-off.
class BatteryFake : public core::testing::FakePowerManager {
public:
    float GetBatteryVoltage() override
    {
        // Counted because the monitor reads the voltage once per full check, before it looks at
        // any other power-off condition.
        ++voltageReads;
        return voltage;
    }
    unsigned GetSamplingsLeft() override { return samplingsLeft; }
    bool IsCharging() override { return charging; }
    float GetStateOfCharge() override { return charge; }

    float voltage = 7.2F;
    unsigned samplingsLeft = 12;
    bool charging = false;
    float charge = 0.8F;
    int voltageReads = 0;
};

// The monitor with a real screen, controller and configuration, a fake battery
// and head, a clock the test sets and a command runner that records.
class ApplicationTest : public ::testing::Test {
protected:
    ApplicationTest()
    {
        // Makes a new file object on every call, so the settings and the configuration do not
        // share one.
        auto file = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
        settings = std::make_shared<Settings>(mainloop, file(), file(), file(), file(), audit, timer);
        screen = std::make_shared<local_ui::Screen>(settings, statusLed, locator, userManager, timer);
        // The repository takes the screen as an argument, so it can be set only once the screen
        // exists.
        screen->SetSvgScreenRepository(
            std::make_shared<local_ui::SvgScreenRepository>(locator, screen, settings->GetSettingsRepository()));

        // The time-zone link the monitor sets at start lies in the test's directory.
        kesto::SystemTime::SetLocaltimeLinkPath(dir / "localtime");
        // Zurich is set before validation is enabled and Tokyo after it, which leaves an approved
        // value and a pending one that differ.
        auto& zone = *settings->GetSettingsRepository()->FindSetting<kesto::SettingsValue<std::string>>("TimeZone");
        zone.SetValue("Europe/Zurich");
        zone.EnableValidation();
        zone.SetValue("Asia/Tokyo");  // waits for approval, so it is not applied

        core::AppComponents::Members members;
        members.mainloop = mainloop;
        // A backlight of maximum 7 in the test's directory.
        dir.WriteFile("max_brightness", "7");
        auto config = file();
        config->GetJson()["DisplayController"]["MaxBrightnessDevicePath"] = dir / "max_brightness";
        config->GetJson()["DisplayController"]["BrightnessDevicePath"] = dir / "brightness";
        // The monitor reads the signal level from this path, so SetSignal can change it by
        // rewriting the file.
        config->GetJson()["Wifi"]["StatusFile"] = dir / "wireless";
        members.configurations = std::make_shared<settings::Configurations>(config);
        members.deviceManager = std::make_shared<DeviceManager>(std::make_shared<DisplayController>(), audit, settings,
                                                                members.configurations, nullptr, mainloop);
        members.powerManager = battery;
        members.userManager = userManager;
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.settings = settings;
        members.inactivityTimer = timer;
        members.screen = screen;
        members.statusLedController = statusLed;
        components = std::make_shared<core::AppComponents>(std::move(members));
        // The controller is built from the components and then registered with them; both steps
        // come before Initialize, which copies the controller pointer.
        controller = std::make_shared<core::AppController>(components, nullptr, components->GetDeviceManager());
        components->SetAppController(controller);

        // The clock reads the fixture's member at every call, so changing now is enough to move
        // the monitor's wall clock.
        application = std::make_shared<Application>(wifi, [this] { return now; });
        application->Initialize(*components, -60);
    }
    ~ApplicationTest() override
    {
        // The monitor goes first, then queued work runs while the loop and the other members still
        // exist. The link path is process-wide and is put back for the tests that follow.
        application.reset();
        controller.reset();
        kesto::testing::RunUntilIdle();
        kesto::SystemTime::SetLocaltimeLinkPath(previousLink);
    }

    // One timer expiry in a new wall-clock second, and what it set off.
    void NextSecond()
    {
        // The clock moves before the timer fires; the other way round, the check could see the old
        // second and return early. One second of loop time matches the monitor's check interval.
        ++now;
        mainloop->Advance(std::chrono::seconds(1));
        kesto::testing::RunUntilIdle();
    }
    // The kernel's wireless statistics as they read with a link on wlan0.
    void SetSignal(const std::string& level)
    {
        // The eth9 row carries -20, which would show the icon at the threshold of -60, so a reader
        // that picked the wrong row would fail the cases that expect it hidden.
        dir.WriteFile("wireless",
                      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
                      "  eth9: 0000   10.  -20.  -256        0      0      0      0      0        0\n"
                      " wlan0: 0000   70.  " + level + "  -256        0      0      0      0      0        0\n");
    }
    bool WifiShown() const { return !screen->GetWifiIcon().IsHidden(); }

    // Member initializers run before the constructor's body, so this holds the path from before
    // the fixture replaces it.
    const std::string previousLink = kesto::SystemTime::GetLocaltimeLinkPath();
    // Declared ahead of the locator and the Wi-Fi interface, whose initializers use its path.
    kesto::testing::TempDir dir;
    std::shared_ptr<RecordingCommandRunner> runner = std::make_shared<RecordingCommandRunner>();
    // Installed before the monitor is built, so the commands it starts are recorded instead of
    // run.
    kesto::testing::ScopedCommandRunner scopedRunner{runner};
    kesto::testing::LogCapture log;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<kesto::InactivityTimer> timer =
        std::make_shared<kesto::InactivityTimer>(mainloop, [loop = mainloop.get()]() { return loop->Now(); });
    std::shared_ptr<FileLocator> locator = local_ui::testing::MakeResourceLocator(dir.Path().string());
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<user::UserManager> userManager = std::make_shared<user::UserManager>(mainloop);
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    std::shared_ptr<BatteryFake> battery = std::make_shared<BatteryFake>();
    std::shared_ptr<FakeHeadController> head = std::make_shared<FakeHeadController>();
    std::shared_ptr<kesto::WifiInterface> wifi = std::make_shared<kesto::WifiInterface>(dir / "wpa.conf");
    std::shared_ptr<Settings> settings;
    std::shared_ptr<local_ui::Screen> screen;
    std::shared_ptr<core::AppComponents> components;
    std::shared_ptr<core::AppController> controller;
    std::shared_ptr<Application> application;
    kesto::DateTime now = 1'790'000'000;
};

// Nothing is triggered here because the fixture's constructor has already called Initialize. The
// link must name Zurich although Tokyo is the value set last.
TEST_F(ApplicationTest, StartSetsTheNormalBacklightAndTheApprovedTimeZone)
{
    EXPECT_EQ("5", dir.ReadFile("brightness")) << "the default brightness 0.6";
    ASSERT_TRUE(std::filesystem::is_symlink(dir.Path() / "localtime"));
    EXPECT_EQ(kesto::SystemTime::GetZoneinfoPath() + "Europe/Zurich",
              std::filesystem::read_symlink(dir.Path() / "localtime").string());
}

TEST_F(ApplicationTest, LowBatteryWithoutExternalPowerRequestsPowerOffOnce)
{
    battery->voltage = 5.3F;
    NextSecond();
    ASSERT_TRUE(controller->IsInDomainPowerOff());
    // The domain's address serves as its identity: a second request that replaced the domain
    // object would show as a different pointer.
    const core::StateDomain* powerOff = &controller->GetCurrentDomain();

    NextSecond();
    NextSecond();
    EXPECT_EQ(powerOff, &controller->GetCurrentDomain()) << "no second request while powering off";
    EXPECT_EQ(1, log.Count("-> PowerOff"));
    // All three checks read the voltage; the later two stop at the test for the power-off domain.
    EXPECT_EQ(3, battery->voltageReads);
}

// Each of the three seconds fails a different condition: external power at 5.3 V, a voltage equal
// to the limit, and a negative reading.
TEST_F(ApplicationTest, LowBatteryWithExternalPowerOrAtTheLimitStaysOn)
{
    const core::StateDomain* first = &controller->GetCurrentDomain();
    battery->voltage = 5.3F;
    battery->powerSourceAttached = true;
    NextSecond();
    battery->voltage = 5.4F;  // the limit itself is not below it
    battery->powerSourceAttached = false;
    NextSecond();
    battery->voltage = -1.0F;  // a failed reading, not an empty battery
    NextSecond();
    EXPECT_FALSE(controller->IsInDomainPowerOff());
    EXPECT_EQ(first, &controller->GetCurrentDomain());
}

TEST_F(ApplicationTest, WifiIconFollowsTheSignalAboveTheThreshold)
{
    struct Case {
        std::optional<std::string> signal;
        bool shown;
    };
    // Shown and hidden alternate, so every step has to change the icon and a stale state cannot
    // pass. The values -59 and -60 lie on either side of the strict comparison with the threshold.
    for (const Case& step : {Case{"-59.", true}, Case{"-60.", false}, Case{"-42.", true}, Case{std::nullopt, false},
                             Case{"-30.", true}, Case{"strong", false}}) {
        if (step.signal) {
            SetSignal(*step.signal);
        } else {
            // Headings without an interface row: the file can be read but holds no level.
            dir.WriteFile("wireless", "Inter-| sta-|   Quality        |\n face | tus | link level noise |\n");
        }
        NextSecond();
        EXPECT_EQ(step.shown, WifiShown()) << step.signal.value_or("no link");
    }
    // Once a second is too often to start a program.
    EXPECT_TRUE(runner->Commands().empty());
}

TEST_F(ApplicationTest, WorkIsDoneOncePerWallClockSecond)
{
    NextSecond();
    // The baseline after one full check, compared below with the count after an expiry that must
    // do nothing.
    const auto commands = runner->Commands().size();
    EXPECT_EQ(1, battery->voltageReads);
    EXPECT_TRUE(statusLed->IsOnRequested());

    // The timer fires again within the same second: nothing is done.
    mainloop->Advance(std::chrono::seconds(1));
    kesto::testing::RunUntilIdle();
    // The loop's time advanced but now did not, so the check returned before it reached the
    // battery.
    EXPECT_EQ(1, battery->voltageReads);
    EXPECT_EQ(commands, runner->Commands().size());

    NextSecond();
    EXPECT_EQ(2, battery->voltageReads);
    EXPECT_TRUE(statusLed->IsOnRequested()) << "the power-on request is taken once and held";
}

TEST_F(ApplicationTest, BarShowsTheBatteryStatusAndTheClock)
{
    // Zero samplings left must still be shown as a number, not as an empty text.
    battery->samplingsLeft = 0;
    NextSecond();
    EXPECT_EQ("0x", screen->GetBatteryText());
    EXPECT_NE("", screen->GetTimeText());

    battery->samplingsLeft = 5;
    battery->charging = true;
    NextSecond();
    EXPECT_EQ("5x", screen->GetBatteryText());
    EXPECT_TRUE(screen->GetBatteryIcon().IsCharging());
}

TEST_F(ApplicationTest, LogOutClosesTheUpdateChain)
{
    // Called directly, without the signal, so only the handler's own work is tested. The exact
    // list also proves that restoring the network started no command.
    application->OnLogOut(1);
    EXPECT_EQ(std::vector<std::string>{kCloseUpdate}, runner->Commands()) << "no temporary network to leave";
    EXPECT_FALSE(log.Contains("Unable to close firewall for sw update"));

    // A non-zero status makes the same command fail, which must leave a warning in the log.
    runner->SetStatus(kCloseUpdate, 256);
    application->OnLogOut(1);
    EXPECT_TRUE(log.Contains("Unable to close firewall for sw update"));
}

TEST_F(ApplicationTest, UserManagerLogOutReachesTheMonitor)
{
    userManager->LogoutSignal.Emit(7);
    // The handler runs from the loop, not inside Emit, so the loop has to run before the command
    // can be seen.
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(std::vector<std::string>{kCloseUpdate}, runner->Commands());

    // A delivery after the monitor has gone does nothing.
    userManager->LogoutSignal.Emit(8);
    // Destroyed between the emission and its delivery, the case in which a handler bound to a
    // plain pointer would reach a dead object.
    application.reset();
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(1U, runner->Commands().size());
}

// Covers a fraction, a plus sign, a leading space and a missing unit. The number must come first:
// "weak -60 dBm" is not searched for one.
TEST(ApplicationSignalTest, LevelIsTheNumberBeforeDbm)
{
    EXPECT_EQ(-59, Application::ParseSignalLevel("-59 dBm"));
    EXPECT_EQ(-60, Application::ParseSignalLevel("-60.00 dBm"));
    EXPECT_EQ(12, Application::ParseSignalLevel("+12"));
    EXPECT_EQ(-7, Application::ParseSignalLevel(" -7 dBm"));
    EXPECT_EQ(std::nullopt, Application::ParseSignalLevel("dBm"));
    EXPECT_EQ(std::nullopt, Application::ParseSignalLevel(""));
    EXPECT_EQ(std::nullopt, Application::ParseSignalLevel("weak -60 dBm"));
}

}  // namespace
}  // namespace korvan
