/*
 * Runs the real factory against temporary directories, recorded system commands, fake GPIO and I2C
 * links and a main loop with virtual time. FactoryTest prepares these in SetUp; a test then adapts
 * the configuration or the hardware, builds the factory and checks audit rows, log lines, recorded
 * commands or the state of its components. Timed behaviour is driven by advancing the virtual
 * clock and then running the loop until it is idle. The configuration and hardware must be ready
 * before the factory is made. The last fixture starts the whole program to check connections
 * between its parts.
 */
#include "korvan-logic/Factory.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <iostream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <sstream>

#include "kesto-hal/GpioFake.h"
#include "kesto-hal/IComm.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-settings/SettingsRecords.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/states/CommonStates/AppStateStartupDummy.h"
#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/BatteryChargerBq25713VoltageMonitor.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/util/PowerManagerGlue.h"
#include "korvan-logic/web/WebServer.h"
#include "core/states/ServiceProgramFixture.h"
#include "local_ui/UiTestSupport.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;

// An I2C device that answers reads only at the given address (the charger chip's
// two identification bytes); elsewhere nothing answers.
class FakeI2c : public kesto::II2C {
public:
    // Whether the device answers is settled once, at construction. With 106 as the answering
    // address, a link made for 107 stays silent and one for 106 answers; an empty answering
    // address silences every link.
    FakeI2c(std::uint8_t address, std::optional<std::uint8_t> answeringAddress) :
        answers_(answeringAddress && *answeringAddress == address)
    {
    }
    bool Open() override { return true; }
    bool IsOpen() override { return true; }
    bool Close() override { return true; }
    std::optional<std::vector<uint8_t>> Read(size_t count) const override
    {
        if (!answers_) {
            // Opening and writing succeed even on a silent link, so an absent chip shows only in
            // its failed reads.
            return std::nullopt;
        }
        // Each byte is the same, whatever register was written before, since writes are accepted
        // and forgotten.
        return std::vector<uint8_t>(count, 0x40);
    }
    bool Write(const std::vector<uint8_t>&) override { return true; }
    int GetFileDescriptor() override { return -1; }

private:
    bool answers_;
};

class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runner is process-wide and must be replaced before any factory exists, so that its
        // commands are recorded and not run on this computer.
        kesto::SystemCommandHelper::SetRunner(runner);
        dir.WriteFile("korvan-app-logger.conf", "* GLOBAL:\n   TO_FILE = false\n   TO_STANDARD_OUTPUT = false\n");
        WriteConfig("{}");
        // The file ends up as proc/cpuinfo below the test's own machine root, with the flag x86
        // processors show inside a virtual machine. Code that reads below machineRootDirectory
        // thus does not depend on the computer running the tests.
        machine.WriteFile("cpuinfo", "flags\t\t: fpu hypervisor\n");
        std::filesystem::create_directories(machine.Path() / "proc");
        std::filesystem::rename(machine.Path() / "cpuinfo", machine.Path() / "proc/cpuinfo");
        hardware.machineRootDirectory = machine.Path().string();
        // Keeps the real CpuPowerManagerHw, used when a test switches simulation off, away from
        // this computer's governor file.
        hardware.cpuGovernorPath = machine / "scaling_governor";
        hardware.gpioController = std::make_shared<kesto::GpioControllerFake>();
    }
    void TearDown() override
    {
        // The factory goes first, while the recording runner is still installed, because its end
        // issues iptables commands. Work left in the loop is run next, and only then is the runner
        // withdrawn.
        factory.reset();
        kesto::testing::RunUntilIdle();
        kesto::SystemCommandHelper::SetRunner(nullptr);
    }

    // The configuration `json` on free ports of the test's own: the program run
    // on this machine, or anything else, may hold the default ones.
    void WriteConfig(const std::string& json)
    {
        Json::Value root;
        // The ports are set after parsing, so they win over ports given in `json`, while its other
        // keys are kept. Each call writes the whole file anew and must come before Make, which
        // builds the factory on it.
        std::istringstream(json) >> root;
        root["WebServer"]["RestApiPort"] = 0U;
        root["Mesh"]["DiscoveryPort"] = 0U;
        dir.WriteFile("korvan-app-config.json", Json::writeString(Json::StreamWriterBuilder(), root));
    }
    void Make()
    {
        // Only constructs the factory. The web server, the head link and the power hardware come
        // with Init, so tests of the bare wiring can stop here.
        factory = std::make_unique<Factory>(mainloop, nullptr, local_ui::testing::MakeResourceLocator(dir.Path().string()),
                                            hardware);
    }
    void MakeAndInit()
    {
        Make();
        factory->Init();
        // Runs the queued idle work, such as the first network apply, but does not move the
        // virtual clock. Timers, such as the 250 ms delay of an error, are still pending
        // afterwards.
        kesto::testing::RunUntilIdle();
    }
    // The configuration in memory, not the file: it also shows defaults and simulation flags that
    // were filled in after reading.
    const Json::Value& Config() const { return factory->GetConfigurations()->GetJson(); }
    // Counts commands, not occurrences, and matches any part of the text: "lab" also counts a
    // command naming "lab-2".
    int CommandsWith(const std::string& text) const
    {
        int count = 0;
        for (const auto& command : runner->Commands()) {
            count += command.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    // Joins message and parameter with a bar, so a row without a parameter ends in "|", as in
    // "through the audit view|".
    std::vector<std::string> AuditMessages() const
    {
        std::vector<std::string> messages;
        std::vector<report::IReportStore::Entry> entries;
        factory->GetReportStore()->GetEntries(entries, true, 0, 0);
        for (const auto& entry : entries) {
            messages.push_back(entry.message + "|" + entry.parameter);
        }
        return messages;
    }
    // Compares the whole joined text, so the expected string must include the bar even when the
    // parameter is empty.
    bool Audited(const std::string& text) const
    {
        for (const auto& message : AuditMessages()) {
            if (message == text) {
                return true;
            }
        }
        return false;
    }
    // The power hardware itself instead of its simulation, the charger chip
    // answering at `charger` only (nowhere when empty). Every address asked
    // is kept in chargerAddresses.
    void UseChargerAt(std::optional<std::uint8_t> charger)
    {
        // Both steps are needed: switching simulation off leads SetupPowerHardware to the hardware
        // path, and makeI2c then replaces the real bus there. The GPIO lines stay fake through
        // hardware.gpioController.
        WriteConfig(R"({"PowerManager": {"Simulate": false}})");
        hardware.makeI2c = [this, charger](const std::string&, std::uint8_t address) {
            chargerAddresses.push_back(address);
            return std::make_unique<FakeI2c>(address, charger);
        };
    }
    // The stored Wi-Fi network's settings, public and secret, after Init.
    void FindNetworkSettings()
    {
        // The pointers refer to objects in the factory's settings repository and must not be used
        // once the factory is gone.
        auto repository = factory->GetSettings()->GetSettingsRepository();
        wifi = repository->FindSetting<kesto::SettingsValue<kesto::PublicWifi>>("Network");
        wifiSecret = repository->FindSecretSetting<kesto::SettingsValue<kesto::SecretWifi>>("Network");
        // A failed ASSERT leaves only this helper, not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE before they use the pointers.
        ASSERT_NE(wifi, nullptr);
        ASSERT_NE(wifiSecret, nullptr);
    }
    // The public half only. The passphrase belongs to the secret setting, which a test has to set
    // separately.
    static kesto::PublicWifi LabNetwork()
    {
        kesto::PublicWifi network;
        network.Enable = true;
        network.Ssid = "lab";
        network.AuthMethod = kesto::WifiAuthMethod::kPsk;
        return network;
    }

    std::shared_ptr<kesto::testing::RecordingCommandRunner> runner =
        std::make_shared<kesto::testing::RecordingCommandRunner>();
    kesto::testing::TempDir dir;
    kesto::testing::TempDir machine;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    Factory::Hardware hardware;
    // Declared after the loop, the directories and the hardware, so it would be destroyed before
    // them. TearDown resets it earlier still, while the recording runner is installed.
    std::unique_ptr<Factory> factory;
    std::vector<int> chargerAddresses;
    kesto::SettingsValue<kesto::PublicWifi>* wifi = nullptr;
    kesto::SettingsValue<kesto::SecretWifi>* wifiSecret = nullptr;
};

// Checks the wiring after construction alone, without Init: defaults filled in, shared objects
// really shared, and each component in the list present.
TEST_F(FactoryTest, AnEmptyConfigurationGetsEveryDefaultAndTheRegistryHoldsEveryComponent)
{
    // The default ports are read, not bound: the mesh binds its discovery port
    // as it is made (the server only in Init, which this case does not run).
    const settings::Configurations empty(std::make_shared<kesto::JsonFile>(nullptr));
    EXPECT_EQ(empty.GetWebServer().GetRestApiPort(), 9000);
    EXPECT_EQ(empty.GetMesh().GetDiscoveryPort(), 1025);
    // Written directly and not through WriteConfig, which would set the web port to 0 and hide the
    // default of 9000. Only the discovery port is set, because it is bound as soon as the factory
    // is made.
    dir.WriteFile("korvan-app-config.json", R"({"Mesh": {"DiscoveryPort": 0}})");
    Make();
    const Json::Value& config = Config();
    // None of these keys is in the file, so finding them shows that the defaults were added to the
    // configuration in memory.
    EXPECT_EQ(config["SimpleHeadController"]["FlowCalibration"]["AnemometerDevicePath"], "/dev/ttyUSB0");
    EXPECT_EQ(config["WebServer"]["RestApiPort"], 9000);
    EXPECT_EQ(config["Mesh"]["DiscoverySendInterval"], 30);
    EXPECT_EQ(config["Mesh"]["DiscoveryReceiveTimeout"], 1);

    const auto components = factory->GetAppComponents();
    EXPECT_EQ(components->GetAppController(), factory->GetAppController());
    EXPECT_EQ(components->GetSimpleHeadCommands(), nullptr) << "the head link is built by Init";
    // One report store behind four views, one power glue behind two.
    const auto store = components->GetReportStore();
    ASSERT_NE(store, nullptr);
    // The views have different interface types, so each is cast to the concrete class before the
    // addresses are compared. Casting inside a class with several bases may shift a pointer, and
    // the plain views could differ for one and the same object.
    EXPECT_EQ(dynamic_cast<report::ReportStore*>(store.get()), factory->GetReportStore().get());
    EXPECT_EQ(dynamic_cast<report::ReportStore*>(components->GetAudittrailWriter().get()), store.get());
    EXPECT_EQ(dynamic_cast<report::ReportStore*>(components->GetReportWriter().get()), store.get());
    EXPECT_EQ(dynamic_cast<report::ReportStore*>(components->GetSamplingArchive().get()), store.get());
    // Writing through two views and reading through the store itself shows the sharing in use, and
    // that the rows keep their order.
    components->GetAudittrailWriter()->Write(5, "through the audit view");
    components->GetReportWriter()->Write(5, "through the writer view");
    EXPECT_EQ(AuditMessages(), (std::vector<std::string>{"through the audit view|", "through the writer view|"}));
    EXPECT_EQ(dynamic_cast<PowerManagerGlue*>(components->GetPowerManager().get()),
              dynamic_cast<PowerManagerGlue*>(components->GetDevicePowerState().get()));
    for (const bool present :
         {components->GetMainloop() != nullptr, components->GetConfigurations() != nullptr,
          components->GetDeviceManager() != nullptr, components->GetPowerManager() != nullptr,
          components->GetSelfTest() != nullptr, components->GetStatusLedController() != nullptr,
          components->GetLoginService() != nullptr, components->GetUserManager() != nullptr,
          components->GetSimpleHeadController() != nullptr, components->GetSettings() != nullptr,
          components->GetVersionInfo() != nullptr, components->GetComponentsInfo() != nullptr,
          components->GetArchiver() != nullptr, components->GetInactivityTimer() != nullptr,
          components->GetScreen() != nullptr, components->GetDeviceKeys() != nullptr,
          components->GetClockMonitor() != nullptr, components->GetFlashMonitor() != nullptr,
          components->GetGlobalStatus() != nullptr, components->GetBuzzer() != nullptr,
          components->GetAnemometerController() != nullptr, components->GetAnemometerManager() != nullptr,
          components->GetFileRepository() != nullptr, components->GetSvgScreenRepository() != nullptr,
          components->GetSimulatorManager() != nullptr, components->GetAdjustmentProcedure() != nullptr,
          components->GetCalibrationProcedure() != nullptr, components->GetWifiInterface() != nullptr}) {
        EXPECT_TRUE(present);
    }
    EXPECT_FALSE(factory->GetWebServer()->IsStarted());
}

// Configured ports of 0 stay 0 for the server and the discovery listener, which
// take free ports: the mesh's own reading of the ports must not put the
// defaults back, or every instrument configured so would fight for the one
// default port.
TEST_F(FactoryTest, PortsOfZeroGiveTheServerAndTheDiscoveryListenerFreePorts)
{
    // The configuration must still say 0 after Init, while the bound ports must be neither 0 nor
    // the defaults 9000 and 1025. A server on 9000 would mean that the default had been put back
    // on the way.
    MakeAndInit();
    EXPECT_EQ(Config()["WebServer"]["RestApiPort"], 0);
    EXPECT_EQ(Config()["Mesh"]["DiscoveryPort"], 0);
    const auto server = factory->GetWebServer();
    ASSERT_TRUE(server->IsStarted());
    EXPECT_NE(server->GetPort(), 0);
    EXPECT_NE(server->GetPort(), 9000);
    // The user manager hands out an interface; the concrete service is needed to reach the
    // receiver's port.
    const auto mesh = std::dynamic_pointer_cast<kesto::mesh::MeshService>(factory->GetUserManager()->GetMeshService());
    ASSERT_NE(mesh, nullptr);
    EXPECT_NE(mesh->GetReceiver()->GetPort(), 0);
    EXPECT_NE(mesh->GetReceiver()->GetPort(), 1025);
}

// The browsers reload what they show after every login and logout: the user
// manager's hook reaches the process-wide status the web's refresh query reads.
TEST_F(FactoryTest, LoginsAndLogoutsAskTheBrowsersToReload)
{
    Make();
    const auto components = factory->GetAppComponents();
    const auto users = components->GetUserManager();
    const auto status = components->GetGlobalStatus();
    ASSERT_EQ(users->AddUser("op", "op-pass", kesto::UserType::kOperator), 0);
    user::SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "op"), 0);
    // Discards a request left by adding the user, by opening the session or by an earlier test,
    // since the status is shared by the whole process. Otherwise the check after the login could
    // pass without the login's own request.
    status->TakeRefreshRequest();
    ASSERT_EQ(users->LogIn(session, "op-pass"), 0);
    EXPECT_TRUE(status->TakeRefreshRequest());
    ASSERT_EQ(users->LogOut(session), 0);
    EXPECT_TRUE(status->TakeRefreshRequest());
    // Taking a request clears it, so a second take without a new login or logout must find
    // nothing.
    EXPECT_FALSE(status->TakeRefreshRequest());
}

// Walks through a complete start with an empty configuration: the audit row, the simulated head
// and power hardware, the web server and the firewall chains, which the factory's end closes
// again.
TEST_F(FactoryTest, InitStartsTheControllerWithTheVersionAndSimulatesTheHeadAwayFromTheInstrument)
{
    kesto::testing::LogCapture log;
    MakeAndInit();
    ASSERT_TRUE(factory->IsStarted());
    const auto version = factory->GetAppComponents()->GetVersionInfo()->GetBaseSwVersion();
    EXPECT_TRUE(Audited("Instrument switched on|" + version));

    // The head is simulated on this machine: no serial device is named, so the
    // default "/dev/ttyS0" is never opened.
    const Json::Value& head = Config()["SimpleHeadController"];
    // The file holds no such key, so the factory has decided on simulation itself and noted it in
    // the configuration.
    EXPECT_EQ(head["Simulate"], true);
    EXPECT_FALSE(head["HeadCommunication"].isMember("HeadDevicePath"));
    EXPECT_FALSE(head["HeadCommunication"].isMember("TransceiverType"));
    const auto commands = factory->GetAppComponents()->GetSimpleHeadCommands();
    ASSERT_NE(commands, nullptr);
    // The head controller and the component registry must hold the same link, not two separate
    // ones.
    EXPECT_EQ(factory->GetSimpleHeadController()->GetSimpleHeadCommands(), commands);
    EXPECT_EQ(commands->GetHeadInformation()->fw_version, "SIM_420");

    EXPECT_EQ(Config()["PowerManager"]["Simulate"], true);
    // The configuration lists no voltage channels, so StartPowerManagement leaves the self-test
    // out and goes on. The start must not depend on that channel.
    EXPECT_TRUE(log.Contains("No voltage channel \"5V\" configured"));
    EXPECT_TRUE(factory->GetWebServer()->IsStarted());
    EXPECT_TRUE(log.Contains("Web server created on port"));
    // One flush during the start is expected here. The end adds a second, which is why the counts
    // below are 2.
    EXPECT_EQ(CommandsWith("iptables -F UPDATE"), 1);
    EXPECT_EQ(CommandsWith("iptables -F MESH"), 1);
    EXPECT_EQ(Config()["PowerManager"]["SimulateGpioPowerEnable"], true);
    // In simulation SetupPowerEnableLine sets the fake line high, so the rest of the program sees
    // the power as switched on.
    EXPECT_EQ(factory->GetPowerEnableLine()->GetGpio(), true);

    // The end closes both chains again, whatever was opened meanwhile.
    factory.reset();
    EXPECT_EQ(CommandsWith("iptables -F UPDATE"), 2);
    EXPECT_EQ(CommandsWith("iptables -F MESH"), 2);
}

TEST_F(FactoryTest, SimulatedSystemCommandsAreRecordedNotRun)
{
    // The commands go to the record file in place of the runner, so the counts of the fixture's
    // runner stay at zero and the file has to be read.
    WriteConfig(R"({"SystemCommands": {"Simulate": true, "RecordFile": ")" + (dir / "commands.log") + R"("}})");
    MakeAndInit();
    // The first network apply has run by now: it stops wpa_supplicant through sudo.
    EXPECT_EQ(CommandsWith("sudo"), 0) << "nothing through sudo reaches the runner underneath";
    const std::string recorded = dir.ReadFile("commands.log");
    // Each argument is quoted by itself in the record, which also shows where one argument ends
    // and the next begins.
    for (const char* expected : {"run: 'sudo' '-n' '/usr/sbin/iptables' '-F' 'UPDATE'\n",
                                 "run: 'sudo' '-n' '/usr/sbin/iptables' '-F' 'MESH'\n",
                                 "run: 'sudo' '-n' '/usr/bin/killall' 'wpa_supplicant'\n"}) {
        EXPECT_NE(recorded.find(expected), std::string::npos) << recorded;
    }
    // The factory puts its recording in front of the runner found at its start and must restore
    // that runner when it goes, or later commands would reach a recorder that is gone.
    factory.reset();
    EXPECT_EQ(kesto::SystemCommandHelper::GetRunner(), runner) << "the runner underneath is back at the end";
}

// Lines handed out by chip and line number, so a test reads what became of each.
class LineRecordingController : public kesto::IGpioController {
public:
    std::shared_ptr<kesto::IGpio> GenerateGpio(unsigned chip, unsigned line) override
    {
        auto& gpio = lines[{chip, line}];
        if (!gpio) {
            gpio = std::make_shared<kesto::GpioFake>(std::to_string(chip) + "/" + std::to_string(line));
        }
        return gpio;
    }
    std::map<std::pair<unsigned, unsigned>, std::shared_ptr<kesto::GpioFake>> lines;
};

TEST_F(FactoryTest, StatusLedIsSwitchedByTheEnableLineAndGatedByTheBlinkingLine)
{
    // The hardware path is needed because only there an LedHw is built on the two lines; the
    // simulation uses an LedFake. A charger at 107, the first address asked, keeps the start from
    // failing.
    UseChargerAt(107);
    auto lines = std::make_shared<LineRecordingController>();
    hardware.gpioController = lines;
    MakeAndInit();
    ASSERT_TRUE(factory->IsStarted());
    // The configuration names neither line, so these are the default chip and line numbers. at()
    // throws when the factory never asked for one, which fails the test at this point.
    const auto enable = lines->lines.at({3, 10});    // "GpioLedEnable"
    const auto blinking = lines->lines.at({0, 22});  // "LedBlinkingGpio"

    auto leds = factory->GetAppComponents()->GetStatusLedController();
    // Steady on drives the switched line low with the gate open.
    auto on = leds->ActivateAutoDisableOn();
    EXPECT_EQ(enable->GetGpio(), false);
    EXPECT_EQ(blinking->GetGpio(), true);
    // Stand-by closes the gate and leaves the switched line as it was.
    auto standBy = leds->ActivateAutoDisableHwBlinking();
    EXPECT_EQ(blinking->GetGpio(), false);
    EXPECT_EQ(enable->GetGpio(), false);
}

TEST_F(FactoryTest, SimulatedPowerHardwareSwitchesOnAndLogsEveryStepInTheConfigurationLogFolder)
{
    // An interval of 0 makes each periodic step write its line, so the three steps of 2 s below
    // give exactly three lines.
    WriteConfig(R"({"PowerManager": {"ProcessLogIntervalS": 0}})");
    MakeAndInit();
    const auto components = factory->GetAppComponents();
    EXPECT_EQ(DeviceState::On, components->GetDevicePowerState()->GetDeviceState());
    EXPECT_TRUE(Audited("Instrument switched powerstate to default mode|"));
    EXPECT_NEAR(7.2F, components->GetPowerManager()->GetBatteryVoltage(), 0.01F) << "the simulated battery";

    for (int step = 0; step < 3; ++step) {
        mainloop->Advance(std::chrono::seconds(2));
        kesto::testing::RunUntilIdle();
    }
    const std::string log = dir.ReadFile("log/korvan-power.log");
    EXPECT_EQ(3, std::count(log.begin(), log.end(), '\n')) << log;
    EXPECT_NE(std::string::npos, log.find(", charge, "));
    // The log belongs in the "log" folder of the configuration directory, and none may appear
    // beside the configuration file.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "korvan-power.log"));
}

TEST_F(FactoryTest, ThePowerManagerKeptByOthersStopsWorkingWhenTheFactoryGoes)
{
    // States and windows may hold the power manager a little longer than the
    // factory; its periodic step writes battery files through the factory's
    // file-system sync, so it must not run once the factory is gone.
    WriteConfig(R"({"PowerManager": {"ProcessLogIntervalS": 0}})");
    MakeAndInit();
    // This shared pointer keeps the power manager alive past the reset below, just as a state or a
    // window would.
    const auto kept = factory->GetAppComponents()->GetPowerManager();
    mainloop->Advance(std::chrono::seconds(2));
    kesto::testing::RunUntilIdle();
    const std::string before = dir.ReadFile("log/korvan-power.log");
    // Proves that the periodic step does write while the factory lives. Without this, two empty
    // texts would compare as equal and the test would show nothing.
    ASSERT_FALSE(before.empty());
    factory.reset();
    // A step still running would add lines during these 10 s of virtual time, at one line per 2 s.
    for (int step = 0; step < 5; ++step) {
        mainloop->Advance(std::chrono::seconds(2));
        kesto::testing::RunUntilIdle();
    }
    EXPECT_EQ(dir.ReadFile("log/korvan-power.log"), before);
}

TEST_F(FactoryTest, OnlyTheFirstOfTwoQueuedErrorsReachesTheController)
{
    kesto::testing::LogCapture log;
    Make();
    // Errors may arrive before Init. The first one fills the single place in the queue; the second
    // is dropped with a log line and never delivered.
    factory->OnErrorCallback(static_cast<kesto::ErrorCode>(-93755));
    factory->OnErrorCallback(static_cast<kesto::ErrorCode>(-35193));
    EXPECT_TRUE(log.Contains("Error code already in queue: -93755 ignoring: -35193"));
    factory->Init();
    // The loop runs here without moving the clock, so the delay of 250 ms has not yet passed.
    kesto::testing::RunUntilIdle();
    EXPECT_NE(factory->GetAppController()->GetCurrentDomainName(), "Error") << "delivered after 250 ms, not before";

    mainloop->Advance(250ms);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(factory->GetAppController()->GetCurrentDomainName(), "Error");
    EXPECT_EQ(factory->GetAppController()->GetErrorCode(), static_cast<kesto::ErrorCode>(-93755));
    // Delivery empties the queue. This is the condition for the next error to be accepted and not
    // ignored.
    EXPECT_FALSE(factory->GetPendingError().has_value());

    // After a delivery the next error is queued anew.
    factory->OnErrorCallback(static_cast<kesto::ErrorCode>(-35193));
    EXPECT_EQ(factory->GetPendingError(), static_cast<kesto::ErrorCode>(-35193));
    mainloop->Advance(250ms);
    EXPECT_FALSE(factory->GetPendingError().has_value());
}

TEST_F(FactoryTest, WithoutAChargerOnTheInstrumentHardwareTheErrorScreenStillAppears)
{
    // Neither address answers, so SetupPowerHardware tries 107 and 106, queues the charger error
    // and returns false. Init must stop there, which is why the head link is missing and the web
    // server is not started.
    UseChargerAt(std::nullopt);
    kesto::testing::LogCapture log;
    MakeAndInit();
    EXPECT_EQ(chargerAddresses, (std::vector<int>{107, 106}));
    EXPECT_TRUE(log.Contains("Try to connect with alternative battery charger."));
    EXPECT_TRUE(log.Contains("Unable to connect with battery charger."));
    EXPECT_FALSE(factory->IsStarted());
    EXPECT_EQ(factory->GetAppComponents()->GetSimpleHeadCommands(), nullptr);
    EXPECT_FALSE(factory->GetWebServer()->IsStarted());

    // The charger error takes the same delayed path as any error given to OnErrorCallback, so the
    // screen appears only after the clock has moved by 250 ms.
    mainloop->Advance(250ms);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(factory->GetAppController()->GetCurrentDomainName(), "Error");
    EXPECT_EQ(factory->GetAppController()->GetErrorCode(), Factory::kErrorBatteryCharger);
    // The controller was started, not only handed the error.
    const auto version = factory->GetAppComponents()->GetVersionInfo()->GetBaseSwVersion();
    EXPECT_TRUE(Audited("Instrument switched on|" + version));
}

// Without a writable configuration directory nothing that is recorded would
// last beyond the run: the start stops on the error screen before any work.
TEST_F(FactoryTest, WithoutAWritableConfigurationDirectoryTheStartStopsOnTheErrorScreen)
{
    FileLocator::Paths paths;
    paths.temporaryBase = dir.Path().string();
    paths.locale = KORVAN_UI_LOCALE_DIR;
    auto readOnly = std::make_shared<FileLocator>(paths);
    // The directory is added for reading only, through the search path. The locator is given a
    // temporary base but no writable configuration directory, and this is the condition under
    // test.
    readOnly->AddSearchPath(dir.Path().string());
    readOnly->AddResourcePath(KORVAN_UI_RESOURCE_DIR);
    kesto::testing::LogCapture log;
    factory = std::make_unique<Factory>(mainloop, nullptr, readOnly, hardware);
    factory->Init();
    kesto::testing::RunUntilIdle();
    // Waits for at most 120 steps of 250 ms, that is 30 s of virtual time, and stops as soon as
    // the error screen is reached.
    for (int step = 0; step < 120 && factory->GetAppController()->GetCurrentDomainName() != "Error"; ++step) {
        mainloop->Advance(250ms);
        kesto::testing::RunUntilIdle();
    }
    EXPECT_EQ(factory->GetAppController()->GetCurrentDomainName(), "Error");
    EXPECT_EQ(factory->GetAppController()->GetErrorCode(), core::AppStateFlashWarning::kNoAuditTrail);
    EXPECT_TRUE(log.Contains("No writable configuration directory: no audit trail"));
    // Not even an empty report database may be left behind, since nothing was to be written.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "korvan-report.sqlite"));
}

// A file and its backup both cut in half: the start stops only where the
// defaults would open the instrument or falsify a record, and names the file on
// the screen and in the row; a cache takes its defaults with a row naming it.
TEST_F(FactoryTest, AFileDamagedWithItsBackupStopsTheStartOnlyWhereItsDefaultsWouldDoHarm)
{
    // `backup` says whether the damaged text is also written to the backup file, and `stops`
    // whether the start is expected to end on the error screen.
    struct Case {
        const char* file;
        const char* content;
        bool backup;
        bool stops;
    };
    const Case cases[] = {
        {"local-user-list.json", R"({"users": [], "UserManagementMode": 1})", true, true},
        // Delivered, never written by the instrument: no backup yet.
        {"instrument-components.json", R"({"HwSerialNumber": "SN-1"})", false, true},
        {"instrument-battery-state.json", R"({"ChargeCycles": 12})", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // SetUp runs once per test and not once per case, so the loop has to clean up itself. The
        // earlier factory goes first, before its files are removed.
        factory.reset();
        kesto::testing::RunUntilIdle();
        // A fresh database keeps rows of the previous case out of the count of 2 below.
        std::filesystem::remove(dir.Path() / "korvan-report.sqlite");
        // All three files are removed with their backups, so that each case meets one damaged file
        // and no leftover from the case before.
        for (const char* name : {"local-user-list.json", "instrument-components.json", "instrument-battery-state.json"}) {
            std::filesystem::remove(dir.Path() / name);
            std::filesystem::remove(dir.Path() / (std::string(name) + ".-1"));
        }
        // Half of the text is never valid JSON here: {"ChargeCycles": 12} has 20 characters, and
        // the first 10 are {"ChargeCy, which ends inside a string.
        const std::string half = std::string(c.content).substr(0, std::strlen(c.content) / 2);
        dir.WriteFile(c.file, half);
        if (c.backup) {
            dir.WriteFile(std::string(c.file) + ".-1", half);
        }
        kesto::testing::LogCapture log;
        MakeAndInit();
        // At most 40 steps of 250 ms, or 10 s. The case that must not stop runs through all of
        // them, which also shows that no error arrives late.
        for (int step = 0; step < 40 && factory->GetAppController()->GetCurrentDomainName() != "Error"; ++step) {
            mainloop->Advance(250ms);
            kesto::testing::RunUntilIdle();
        }
        const auto controller = factory->GetAppController();
        const std::string row = "[E-35193] Unable to load settings file|" + std::string(c.file);
        if (c.stops) {
            EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
            EXPECT_EQ(controller->GetErrorCode(), core::AppStateFlashWarning::kDamagedFile);
            const auto messages = AuditMessages();
            EXPECT_EQ(std::count(messages.begin(), messages.end(), row), 2)
                << "the load's row and the error's own: " << ::testing::PrintToString(messages);
            const auto screen = factory->GetSvgScreenRepository()->GetScreen("ErrorScreen");
            // The screen splits the file name over two fields, so the two parts are joined before
            // they are compared.
            EXPECT_EQ(screen->GetValues().at("detail1") + screen->GetValues().at("detail2"), c.file);
            EXPECT_TRUE(log.Contains("Damaged with its backup: " + std::string(c.file)));
            // The damaged file must stay on disk unchanged; writing defaults over it would destroy
            // what may still be recovered.
            EXPECT_EQ(dir.ReadFile(c.file), half) << "kept as found";
        } else {
            EXPECT_NE(controller->GetCurrentDomainName(), "Error");
            EXPECT_TRUE(Audited(row));
            EXPECT_TRUE(log.Contains(std::string(c.file) + " and its backup are damaged <- using default values"));
        }
    }
}

// A values file holding the other tree (one copied over the other) is damage:
// the start takes the saved values from the backup, not the defaults.
TEST_F(FactoryTest, ASettingsFileOfTheOtherTreeIsTakenFromItsBackup)
{
    // Both files are valid JSON, but each has the other's top-level key, so a check of the syntax
    // alone would accept them. The backups hold the right trees with values that differ from an
    // empty tree.
    dir.WriteFile("instrument-settings.json", R"({"SecretSettings": {}})");
    dir.WriteFile("instrument-settings.json.-1", R"({"Settings": {"InstrumentLabel": "Lab 7"}})");
    dir.WriteFile("instrument-secret-settings.json", R"({"Settings": {}})");
    dir.WriteFile("instrument-secret-settings.json.-1",
                  R"({"SecretSettings": {"Network": {"AuthMethod": "PSK", "Passphrase": "kept-secret"}}})");
    MakeAndInit();
    const auto repository = factory->GetSettings()->GetSettingsRepository();
    EXPECT_EQ(repository->GetSettings().GetValue<std::string>("InstrumentLabel"), "Lab 7");
    EXPECT_EQ(repository->GetSecretSettings().GetValue<kesto::SecretWifi>("Network").Passphrase, "kept-secret");
    for (const char* name : {"instrument-settings.json", "instrument-secret-settings.json"}) {
        // Taking the values from the backup does not hide the damage: each file still gets its own
        // audit row.
        EXPECT_TRUE(Audited("[E-35193] Unable to load settings file|" + std::string(name))) << name;
    }
}

TEST_F(FactoryTest, AChargerAnsweringAtTheAlternativeAddressIsUsed)
{
    // The link for 107 stays silent and the one for 106 answers, so the start goes on. No error
    // may be pending, since it is raised only after both attempts have failed.
    UseChargerAt(106);
    kesto::testing::LogCapture log;
    MakeAndInit();
    EXPECT_TRUE(factory->IsStarted());
    EXPECT_TRUE(log.Contains("Try to connect with alternative battery charger."));
    EXPECT_FALSE(log.Contains("Unable to connect with battery charger."));
    EXPECT_FALSE(factory->GetPendingError().has_value());
    // Makes sure that the real charger class is in use and not the fake of the simulation.
    EXPECT_NE(dynamic_cast<BatteryChargerBq25713VoltageMonitor*>(factory->GetBatteryCharger().get()), nullptr);
}

TEST_F(FactoryTest, NetworkChangesApplyTheApprovedValuesOnce)
{
    MakeAndInit();
    // Each apply runs this command once, so its count serves as the number of reconfigurations in
    // the rest of the test.
    EXPECT_EQ(CommandsWith("killall wpa_supplicant"), 1) << "the stored network is applied once at start";

    ASSERT_NO_FATAL_FAILURE(FindNetworkSettings());
    // With validation on, a value set below waits for approval, and the approved value stays as it
    // is.
    wifi->EnableValidation();
    wifiSecret->EnableValidation();
    kesto::PublicWifi network = LabNetwork();
    wifi->SetValue(network);
    kesto::testing::RunUntilIdle();
    mainloop->Advance(100ms);
    wifiSecret->SetValue(kesto::SecretWifi{kesto::WifiAuthMethod::kPsk, "fresh-secret", "", ""});
    kesto::testing::RunUntilIdle();
    // Well beyond 200 ms, so the debouncer has fired. The method behind it found the approved
    // login equal to the applied one and left the interface alone.
    mainloop->Advance(500ms);
    EXPECT_EQ(CommandsWith("killall wpa_supplicant"), 1) << "changes waiting for approval change nothing";

    // Both halves are approved at the same virtual time, so the single reconfiguration must
    // contain the new name as well as the new passphrase.
    wifi->AcceptChange("approver");
    wifiSecret->AcceptChange("approver");
    kesto::testing::RunUntilIdle();
    // 199 ms is just below the limit and the next 1 ms reaches it, which pins the delay to 200 ms
    // from both sides.
    mainloop->Advance(199ms);
    EXPECT_EQ(CommandsWith("killall wpa_supplicant"), 1) << "the debouncer waits 200 ms after the last change";
    mainloop->Advance(1ms);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(CommandsWith("killall wpa_supplicant"), 2);
    EXPECT_EQ(CommandsWith("lab"), 1);
    ASSERT_FALSE(runner->Inputs().empty());
    bool passphraseGiven = false;
    for (const auto& input : runner->Inputs()) {
        // The passphrase is looked for in the commands' input. Not every command has one, so the
        // entry is checked before it is searched.
        passphraseGiven = passphraseGiven || (input && input->find("fresh-secret") != std::string::npos);
    }
    EXPECT_TRUE(passphraseGiven);

    // Without approval, two changes 300 ms apart reconfigure twice.
    wifi->DisableValidation();
    network.Ssid = "lab-2";
    wifi->SetValue(network);
    kesto::testing::RunUntilIdle();
    // 300 ms is longer than the debounce time, so each change is applied by itself and the count
    // rises from 2 to 4.
    mainloop->Advance(300ms);
    network.Ssid = "lab-3";
    wifi->SetValue(network);
    kesto::testing::RunUntilIdle();
    mainloop->Advance(300ms);
    EXPECT_EQ(CommandsWith("killall wpa_supplicant"), 4);
}

TEST_F(FactoryTest, AFailedNetworkApplyIsTriedAgainWithTheSameValues)
{
    MakeAndInit();
    ASSERT_NO_FATAL_FAILURE(FindNetworkSettings());
    // A status other than 0 makes this command fail and with it the apply; the 0 set further down
    // lets it succeed.
    runner->SetStatus("wpa_passphrase lab", 256);
    wifi->SetValue(LabNetwork());
    wifiSecret->SetValue(kesto::SecretWifi{kesto::WifiAuthMethod::kPsk, "first-secret", "", ""});
    kesto::testing::RunUntilIdle();
    mainloop->Advance(200ms);
    kesto::testing::RunUntilIdle();
    // The count is kept as a starting point and not assumed to be 1, so only what is added later
    // matters.
    const int attempts = CommandsWith("wpa_passphrase lab");
    ASSERT_GE(attempts, 1);

    // A change and its undoing within the debounce time leave the failed values.
    runner->SetStatus("wpa_passphrase lab", 0);
    // The two changes fall into one debounce time and end at "first-secret", so the debouncer
    // fires with exactly the values that failed. They would be skipped if a failed login were
    // remembered as applied; one further attempt shows that they are not.
    wifiSecret->SetValue(kesto::SecretWifi{kesto::WifiAuthMethod::kPsk, "other-secret", "", ""});
    kesto::testing::RunUntilIdle();
    wifiSecret->SetValue(kesto::SecretWifi{kesto::WifiAuthMethod::kPsk, "first-secret", "", ""});
    kesto::testing::RunUntilIdle();
    mainloop->Advance(200ms);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(CommandsWith("wpa_passphrase lab"), attempts + 1);
}

TEST_F(FactoryTest, DirectoryAndMeshObserversActOnApprovedChanges)
{
    kesto::testing::LogCapture log;
    MakeAndInit();
    auto users = factory->GetUserManager();
    // The start itself may cause updates, so the test compares differences and not absolute
    // counts.
    const int meshBefore = users->GetMeshUpdateCount();
    auto repository = factory->GetSettings()->GetSettingsRepository();
    auto* mesh = repository->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
    ASSERT_NE(mesh, nullptr);
    // With approval required, the observer still runs on the change, but the user manager must
    // keep the old value until the change is accepted.
    mesh->EnableValidation();
    mesh->SetValue(kesto::MeshSynchronization{true});
    kesto::testing::RunUntilIdle();
    EXPECT_TRUE(log.Contains("Mesh settings have changed"));
    EXPECT_FALSE(users->IsMeshSynchronizationEnabled()) << "not approved yet";
    mesh->AcceptChange("approver");
    kesto::testing::RunUntilIdle();
    EXPECT_TRUE(users->IsMeshSynchronizationEnabled());
    // One update comes from the change and one from its acceptance.
    EXPECT_EQ(users->GetMeshUpdateCount(), meshBefore + 2);

    const int directoryBefore = users->GetActiveDirectoryUpdateCount();
    auto* secretDirectory =
        repository->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory");
    ASSERT_NE(secretDirectory, nullptr);
    // Starts from the present value and changes a single field, so the other directory data stay
    // as stored.
    auto changed = secretDirectory->GetValue();
    changed.TechnicalUserPassword = "changed";
    secretDirectory->SetValue(changed);
    kesto::testing::RunUntilIdle();
    // Validation was not switched on for this setting, so the change is approved at once and
    // causes a single update.
    EXPECT_EQ(users->GetActiveDirectoryUpdateCount(), directoryBefore + 1);
    EXPECT_TRUE(log.Contains("Active Directory settings have changed"));
}

TEST_F(FactoryTest, StartUpTimeFromConstructionToTheFirstScreen)
{
    Gtk::Window window;
    window.set_default_size(320, 240);
    // Real time is measured here, not the virtual time of the fixture's loop. The clock starts
    // before the constructor, so construction counts as well.
    const auto begin = std::chrono::steady_clock::now();
    Make();
    factory->Init();
    window.add(*factory->GetScreen());
    window.show_all();
    // The start is over when a current state exists and is no longer the dummy state used during
    // start-up. The name is read through the pointer, so an absent state has to be ruled out
    // first.
    ASSERT_TRUE(kesto::testing::RunUntil([this] {
        const auto state = factory->GetAppController()->GetCurrentState();
        return state && state->GetName() != core::AppStateStartupDummy::kName;
    }));
    kesto::testing::RunUntilIdle();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::cout << "Start-up from factory construction to the first screen ("
              << factory->GetAppController()->GetCurrentState()->GetName() << "): " << elapsed.count() << " ms"
              << std::endl;
    RecordProperty("StartupMilliseconds", static_cast<int>(elapsed.count()));
    // The figure is recorded; the bound only catches a start-up that hangs, since a
    // busy machine may take many seconds.
    EXPECT_LT(elapsed, 120s);
    // The screen belongs to the factory, while the window is destroyed at the end of this test.
    // Taking the screen out first keeps the window from destroying a widget that the factory still
    // holds.
    window.remove();
}

// The whole program with its head switched on, on the menu screen.
class FactoryProgramTest : public ServiceProgramFixture {
protected:
    void SetUp() override
    {
        // The device path leads nowhere, so the program does not open an anemometer attached to
        // this computer at the default "/dev/ttyUSB0". The web server is left out, as this test
        // does not need it.
        StartProgram(R"({"SimpleHeadController": {"FlowCalibration": {"AnemometerDevicePath": "/nonexistent"}}})",
                     {.menu = true, .server = false});
    }
};

// The head controller and the simulator know nothing of the state machine or the
// registry: what they report, and what they hand over, goes where the factory
// connected them.
TEST_F(FactoryProgramTest, TheHeadsErrorReachesTheErrorScreenAndTheSimulatedAnemometerItsController)
{
    // The refused start returns false and also reports an error. That second path, from the head
    // controller through the factory to the app controller, is what the test is after.
    EXPECT_FALSE(Head()->StartSampling(100, gas::CalibrationPoint("Lid", 100.9F, 0, 1)))
        << "the power manager is not in its sampling state on the menu screen";
    // Advancing by zero is enough here, whereas an error given to OnErrorCallback waits for 250
    // ms.
    Advance(0s);
    EXPECT_EQ(Domain(), "Error");
    EXPECT_EQ(Controller().GetErrorCode(), -74779);

    const auto anemometer = factory->GetAppComponents()->GetAnemometerController();
    // Nothing is known of a device yet, so the serial number found below can only come from the
    // simulator enabled next.
    EXPECT_FALSE(anemometer->GetDeviceInfo());
    factory->GetAppComponents()->GetSimulatorManager()->EnableAnemometerSimulator();
    Advance(1s);
    ASSERT_TRUE(anemometer->GetDeviceInfo());
    EXPECT_EQ(anemometer->GetDeviceInfo()->pcbSerial, "5022");
}

}  // namespace
}  // namespace korvan::testing
