/*
 * Checks WifiInterface without a radio: a recording runner takes the place of real commands,
 * answers with preset output and status, and keeps the command lines for comparison. The fixture
 * directs the configuration file into a temporary directory and captures the log. Its tests
 * compare the exact order of commands, the stored login and the temporary flag, and after each of
 * them TearDown looks for leaked passphrases. The signal level test needs no commands and stands
 * outside the fixture.
 */
#include "kesto-linux/WifiInterface.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

// The command lines below must match the recorded ones character by character, as they serve both
// as expected values and as keys for preset output and status.
const std::string kKill = "sudo -n /usr/bin/killall wpa_supplicant";
const std::string kPassphrase = "wpa_passphrase Lab-Net";
const std::string kTempPassphrase = "wpa_passphrase Service";
const std::string kDerivedKey = "92c97f40c7eaa5a69bb8d41d2ad28debfd2ab392e6d77cb4c85ae9efdbf7304b";

class WifiInterfaceTest : public ::testing::Test {
protected:
    WifiInterfaceTest()
    {
        // The preset output differs on purpose from the login: its ssid is "x" and it carries a
        // commented clear-text line. A written file with ssid "Lab-Net" and no such line shows
        // that only the psk value was taken over.
        const std::string output = "network={\n\tssid=\"x\"\n\t#psk=\"secret\"\n\tpsk=" + kDerivedKey + "\n}\n";
        runner_->SetOutput(kPassphrase, output);
        runner_->SetOutput(kTempPassphrase, output);
    }

    // Runs after each fixture test, while runner_ and log_ still exist, and makes sure that the
    // passphrase from Psk reached neither a command line nor the log.
    void TearDown() override
    {
        for (const auto& command : runner_->Commands()) {
            EXPECT_EQ(command.find("horse"), std::string::npos) << command;
        }
        EXPECT_FALSE(log_.Contains("horse"));
    }

    static WifiLogin Psk(const std::string& ssid)
    {
        WifiLogin login;
        login.enabled = true;
        login.ssid = ssid;
        login.authMethod = WifiAuthMethod::kPsk;
        // TearDown searches for the word "horse" from this text; a passphrase without it would
        // make that check pass without testing anything.
        login.passphrase = "correct horse battery staple";
        return login;
    }

    std::string Supplicant(const char* driver) const
    {
        return std::string("sudo -n /usr/sbin/wpa_supplicant -B -D ") + driver + " -i wlan0 -c " + file_;
    }

    testing::LogCapture log_;
    testing::TempDir temp_;
    // Members are initialized in declaration order: file_ needs temp_, scope_ needs runner_, and
    // wifi_ needs file_.
    std::string file_ = temp_ / "wifi/wpa_supplicant.conf";
    std::shared_ptr<testing::RecordingCommandRunner> runner_ = std::make_shared<testing::RecordingCommandRunner>();
    testing::ScopedCommandRunner scope_{runner_};
    WifiInterface wifi_{file_};
};

TEST_F(WifiInterfaceTest, DisabledLoginStopsTheSupplicantAndWritesNothing)
{
    auto login = Psk("Lab-Net");
    // The rest of the login is complete, so the missing file and the single command can only come
    // from this flag.
    login.enabled = false;
    wifi_.SetNetwork(login);
    EXPECT_EQ(runner_->Commands(), std::vector<std::string>{kKill});
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_TRUE(log_.Contains("Wifi disabled"));
    EXPECT_EQ(wifi_.GetConfiguredNetwork(), login);
}

TEST_F(WifiInterfaceTest, UnknownMethodStopsTheSupplicantAndFails)
{
    WifiLogin login;
    login.enabled = true;
    login.ssid = "Lab-Net";
    // Only the kill command is expected, as the method is looked up after the supplicant was
    // stopped and before anything is written or started.
    EXPECT_FALSE(wifi_.ConnectToNetwork(login));
    EXPECT_EQ(runner_->Commands(), std::vector<std::string>{kKill});
    EXPECT_TRUE(log_.Contains("Unknown authentication methodunknown"));
}

TEST_F(WifiInterfaceTest, PskNetworkIsWrittenAndTheSupplicantStarted)
{
    // A nonzero status makes the kill fail; the connection has to go on regardless.
    runner_->SetStatus(kKill, 256);  // no supplicant was running
    wifi_.SetNetwork(Psk("Lab-Net"));
    EXPECT_EQ(runner_->Commands(), (std::vector<std::string>{kKill, kPassphrase, Supplicant("nl80211")}));
    EXPECT_EQ(wifi_.GetConfiguredNetwork(), Psk("Lab-Net"));
    EXPECT_FALSE(wifi_.IsTemporary());
    EXPECT_EQ(temp_.ReadFile("wifi/wpa_supplicant.conf"),
              "network={\n\tssid=\"Lab-Net\"\n\tpsk=" + kDerivedKey + "\n}\n");
    EXPECT_TRUE(log_.Contains("Trying to connect to Wifi with Driver nl80211"));
}

// Preset statuses stay in force between calls. In the first Connect only nl80211 fails and wext
// succeeds; in the second both fail. Each call tries both drivers, which gives four commands and
// two fallback messages.
TEST_F(WifiInterfaceTest, WextDriverIsTriedWhenNl80211Fails)
{
    runner_->SetStatus(Supplicant("nl80211"), 256);
    EXPECT_TRUE(wifi_.Connect());
    runner_->SetStatus(Supplicant("wext"), 256);
    EXPECT_FALSE(wifi_.Connect());
    EXPECT_EQ(runner_->Commands(), (std::vector<std::string>{Supplicant("nl80211"), Supplicant("wext"),
                                                             Supplicant("nl80211"), Supplicant("wext")}));
    EXPECT_EQ(log_.Count("Driver nl80211 did not work, Trying to connect to Wifi with Driver wext"), 2);

    // A failed change keeps the configured network in memory.
    wifi_.SetNetwork(Psk("Lab-Net"));
    // Both drivers still fail here, so SetNetwork fails and the login is the default one the
    // object started with.
    EXPECT_EQ(wifi_.GetConfiguredNetwork(), WifiLogin{});
}

TEST_F(WifiInterfaceTest, TemporaryNetworkAndRestore)
{
    // Without a temporary network there is nothing to go back to, so no command may run, not even
    // the kill.
    wifi_.RestoreNetwork();
    EXPECT_TRUE(runner_->Commands().empty());

    wifi_.SetNetwork(Psk("Lab-Net"));
    ASSERT_TRUE(wifi_.ConnectTemporary(Psk("Service")));
    EXPECT_TRUE(wifi_.IsTemporary());
    EXPECT_EQ(wifi_.GetConfiguredNetwork().ssid, "Lab-Net");

    // Both drivers are made to fail so that the restore itself fails; the flag must be cleared
    // nevertheless, and the later temporary attempt must not set it.
    runner_->SetStatus(Supplicant("nl80211"), 256);
    runner_->SetStatus(Supplicant("wext"), 256);
    // Marks where the earlier commands end, so that only those of the restore are compared. They
    // start with the kill and derive the key for Lab-Net again, not for Service.
    const auto before = runner_->Commands().size();
    wifi_.RestoreNetwork();
    EXPECT_FALSE(wifi_.IsTemporary());  // whatever the outcome
    const std::vector<std::string> restore(runner_->Commands().begin() + static_cast<long>(before),
                                           runner_->Commands().end());
    EXPECT_EQ(restore, (std::vector<std::string>{kKill, kPassphrase, Supplicant("nl80211"), Supplicant("wext")}));

    // A failed temporary connection leaves the state as it was.
    EXPECT_FALSE(wifi_.ConnectTemporary(Psk("Service")));
    EXPECT_FALSE(wifi_.IsTemporary());
}

TEST_F(WifiInterfaceTest, ConfiguredCommandsAndInterface)
{
    WifiCommands commands;
    commands.killall = "/bin/killall";
    commands.wpaSupplicant = "/sbin/wpa_supplicant";
    commands.interface = "wlan1";
    // A separate object with its own commands; the fixture's wifi_ keeps the defaults. The driver
    // order and the process name given to killall do not depend on the settings.
    WifiInterface wifi(file_, commands);
    EXPECT_TRUE(wifi.KillSupplicant());
    EXPECT_TRUE(wifi.Connect());
    EXPECT_EQ(runner_->Commands(), (std::vector<std::string>{"sudo -n /bin/killall wpa_supplicant",
                                                             "sudo -n /sbin/wpa_supplicant -B -D nl80211 -i wlan1 -c " +
                                                                 file_}));
}

TEST_F(WifiInterfaceTest, LinkStatusFromTheLinkTool)
{
    const std::string command = "/usr/sbin/iw dev wlan0 link 2>/dev/null";
    // An empty optional as output stands for a command that could not be started, unlike the empty
    // string, which is a command that printed nothing.
    const struct {
        std::optional<std::string> output;
        std::optional<WifiLinkStatus> expected;
    } cases[] = {
        {"Connected to 02:00:00:00:01:00 (on wlan0)\n\tSSID: Lab-Net\n\tfreq: 2412\n\tsignal: -52 dBm\n",
         WifiLinkStatus{"Lab-Net", "-52 dBm"}},
        {"Connected to 02:00:00:00:01:00 (on wlan0)\n\tSSID: Lab-Net\n\tfreq: 2412\n", std::nullopt},
        {"Not connected.\n", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        runner_->SetOutput(command, c.output);
        EXPECT_EQ(WifiInterface::GetLinkStatus("wlan0"), c.expected) << c.output.value_or("(not started)");
    }
    EXPECT_EQ(runner_->Commands().back(), command);

    // The count must stay the same: a refused name has to be turned away before any command runs,
    // not just yield an empty result.
    const auto count = runner_->Commands().size();
    EXPECT_EQ(WifiInterface::GetLinkStatus("wlan0; reboot"), std::nullopt);
    EXPECT_EQ(WifiInterface::GetLinkStatus(""), std::nullopt);
    EXPECT_EQ(runner_->Commands().size(), count);
}

TEST(WifiSignalLevelTest, LevelComesFromTheInterfaceLineOfTheStatisticsFile)
{
    const std::string header = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    // The second case puts wlan10 before wlan0 and has no final newline: a prefix comparison would
    // return -40 instead of -81. "xwlan0" guards against a suffix match in the same way. The other
    // cases lack the line or the level column, or hold a level that is not entirely a number.
    const struct {
        std::string text;
        std::optional<int> level;
    } cases[] = {
        {header + " wlan0: 0000   70.  -52.  -256        0      0      0      0      0        0\n", -52},
        {header + "wlan10: 0000   70.  -40.  -256 0 0\n wlan0: 0000   20.  -81.  -256 0 0", -81},
        {header + "xwlan0: 0000   70.  -40.  -256 0 0\n", std::nullopt},
        {header, std::nullopt},
        {header + " wlan0: 0000   70.\n", std::nullopt},
        {header + " wlan0: 0000   70.  strong  -256\n", std::nullopt},
        {header + " wlan0: 0000   70.  -5x.  -256\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WifiInterface::ParseSignalLevel(c.text, "wlan0"), c.level) << c.text;
    }

    testing::TempDir dir;
    dir.WriteFile("wireless", cases[0].text);
    // Reads the first case through a real file, so the expected level is again -52; a file that
    // cannot be opened gives no value.
    EXPECT_EQ(WifiInterface::ReadSignalLevel("wlan0", dir / "wireless"), -52);
    EXPECT_EQ(WifiInterface::ReadSignalLevel("wlan0", dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kesto
