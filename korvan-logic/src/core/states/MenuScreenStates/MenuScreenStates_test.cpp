/*
 * Drives the menu domain through a real application controller and checks backup target paths. The
 * menu tests enter the domain, send a power button press, a domain request or a user mode change,
 * let the loop run, and then compare the state and domain names. One test reads interface
 * addresses inside a private network namespace, and the last calls a static path function on a
 * temporary directory tree without any controller. Changes of state take effect through the loop,
 * so each check of a new state follows a run of it.
 */
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>

#include "../../CoreTestSupport.h"
#include "kesto-utils/testing/NetworkNamespace.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"
#include "korvan-logic/core/states/MenuScreenStates/AppStateInstrumentInfo.h"
#include "korvan-logic/core/states/DumpDialogStates/AppStateBackupInProgress.h"

namespace korvan::core::testing {
namespace {

class MenuStatesTest : public CoreTest {
protected:
    void EnterMenu()
    {
        // Asks for the domain and lets the loop carry the change out. A failed assertion here only
        // leaves this helper, so the calling test would go on.
        controller->ChangeToDomainMenuScreen();
        Run();
        ASSERT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    }
};

TEST_F(MenuStatesTest, PowerButtonAlternatesBetweenTheTwoMenus)
{
    EnterMenu();
    // The menu is already shown on entry, so the first press must lead to the sub menu; four
    // presses prove the way back twice.
    for (const char* expected : {"SubMenuScreen", "MenuScreen", "SubMenuScreen", "MenuScreen"}) {
        controller->OnPowerButtonPressed();
        Run();
        EXPECT_EQ(CurrentStateName(), expected);
    }
}

TEST_F(MenuStatesTest, WebRequestsOutsideTheAllowedNamesAreRefusedWithTheStateNamed)
{
    EnterMenu();
    // A refusal comes back as text naming the wanted domain, the current state and the current
    // domain. An accepted request gives nullopt.
    EXPECT_EQ(controller->RequestDomain("Seal"), "It is not possible to change to Seal from MenuScreen in MenuScreen");
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");

    // In the sub menu the domain stays MenuScreen and only the state part of the message changes.
    controller->OnPowerButtonPressed();
    Run();
    EXPECT_EQ(controller->RequestDomain("Seal"),
              "It is not possible to change to Seal from SubMenuScreen in MenuScreen");
}

TEST_F(MenuStatesTest, FlushModeRequestIsAcceptedFromEitherMenu)
{
    EnterMenu();
    EXPECT_EQ(controller->RequestDomain("FlushModeState"), std::nullopt);
    Run();
    // The flush switches the head on first.
    EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");

    // The first request left the menu domain, so it is entered afresh before the sub menu is
    // tried.
    EnterMenu();
    controller->OnPowerButtonPressed();
    Run();
    EXPECT_EQ(controller->RequestDomain("FlushModeState"), std::nullopt);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");
}

TEST_F(MenuStatesTest, ChangeOfUserManagementModeWhileTheMenuIsShownLeadsToTheStartUp)
{
    EnterMenu();
    userManager->SetUserManagementMode(user::UserManagementMode::kUserless, false, false);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
}

// Addresses come from the interfaces as they are at each refresh.
TEST_F(MenuStatesTest, InformationShowsTheAddressesOfTheNamedInterfacesAsTheyChange)
{
    EnterMenu();
    auto* domain = dynamic_cast<StateDomainMenuScreen*>(&controller->GetCurrentDomain());
    ASSERT_NE(domain, nullptr);
    domain->ChangeToStateInstrumentInfo();
    Run();
    // The raw pointer is used inside the namespace run below; the state stays current meanwhile
    // because no loop runs there.
    auto* info = dynamic_cast<AppStateInstrumentInfo*>(controller->GetCurrentState().get());
    ASSERT_NE(info, nullptr);

    // Inside the namespace eth0 and wlan0 get an address, usb0 exists without one, and eth1 and
    // usb1 do not exist at all.
    const auto run = kesto::testing::RunInNetworkNamespace(
        "ip link add eth0 type veth peer name usb0 && ip tuntap add wlan0 mode tap"
        " && ip addr add 192.168.7.2/24 dev eth0 && ip addr add 10.1.2.3/8 dev wlan0",
        [info]() {
            auto text = [](const std::map<std::string, std::string>& values) {
                std::string out;
                for (const char* name : {"eth0", "eth1", "usb0", "usb1", "wlan0"}) {
                    // at() throws on a missing key, so the values must hold all five names, with
                    // an empty text where there is no address.
                    out += std::string(name) + "=" + values.at(name) + ";";
                }
                return out;
            };
            std::string out = text(info->CollectValues());
            // Adding an address between two collections shows that the second one reads the
            // interfaces again. A failing command is marked in the output, so the comparison below
            // fails with a readable reason.
            if (std::system("ip addr add 172.16.0.9/16 dev usb0") != 0) {
                return out + "|ip failed";
            }
            return out + "|" + text(info->CollectValues());
        });
    if (!run.available) {
        GTEST_SKIP() << "no private network namespace with veth and tap links here";
    }
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.output,
              "eth0=192.168.7.2;eth1=;usb0=;usb1=;wlan0=10.1.2.3;"
              "|eth0=192.168.7.2;eth1=;usb0=172.16.0.9;usb1=;wlan0=10.1.2.3;");
}

// The mount point is named by a file that another program writes; only a real
// directory below the media root may receive the archive.
TEST(BackupPathTest, OnlyCanonicalDirectoriesBelowTheMediaRootAreTaken)
{
    kesto::testing::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = fs::path(dir.Path()) / "media";
    fs::create_directories(root / "stick");
    fs::create_directories(fs::path(dir.Path()) / "elsewhere");
    // The link lies below the media root but leads out of it, so a check of the path text alone
    // would accept it.
    fs::create_directory_symlink(fs::path(dir.Path()) / "elsewhere", root / "link");
    const std::string r = root.string();

    // The file name carries a local time, so the zone is fixed to make the expected digits the
    // same on every machine; tzset makes the change take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
    const kesto::DateTime at = 1735877106;  // 2025-01-03 04:05:06 UTC
    EXPECT_EQ(AppStateBackupInProgress::BackupPath(r + "/stick", r, "1234", at),
              r + "/stick/1234_Backup_20250103-040506.zip");
    // Each character outside the accepted ones becomes one underscore: the six in "/../$(" give
    // six, the x stays, and the bracket and space after it give two.
    EXPECT_EQ(AppStateBackupInProgress::BackupPath(r + "/stick", r, "12/../$(x) 4", at),
              r + "/stick/12______x__4_Backup_20250103-040506.zip");

    // In order: a relative path, an existing directory spelled with "..", a link leading outside,
    // a directory that does not exist, the root itself, a directory beside the root, and a
    // trailing slash.
    for (const std::string& refused : {std::string("stick"), r + "/stick/../stick", r + "/link", r + "/missing", r,
                                       fs::path(dir.Path()).string() + "/elsewhere", r + "/stick/"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(AppStateBackupInProgress::BackupPath(refused, r, "1234", at), std::nullopt);
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace korvan::core::testing
