/*
 * Drives the backup dialog from a plugged stick to its end, with the real archiver, device manager
 * and settings working on temporary directories. The fixture fakes the head, the display power and
 * the clock, so a test decides when the head answers, how far time moves and what the archive is
 * called. StickPlugged() opens the dialog; a test then changes the state, calls Run() to let
 * queued work happen, and answers the head through turnOn. The cases cover a full backup,
 * leftovers of a crash, a vanished mount point and a completion that comes too late.
 */
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <sodium.h>

#include "../../CoreTestSupport.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/domains/StateDomainDumpDialog.h"
#include "korvan-logic/core/states/DumpDialogStates/AppStateBackupInProgress.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "settings/SettingsTestSupport.h"

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The head as the backup reads it: switched on when the test answers.
class WaitingHead : public FakeHeadController {
public:
    // Keeps the callback instead of answering, which holds the archiver in the middle of a backup
    // until the test calls turnOn.
    void TurnOnSimpleHead(PowerStateCallback callback) override { turnOn = std::move(callback); }
    std::optional<gas::ConfigurationData> GetConfiguration() override { return gas::ConfigurationData{}; }
    std::optional<gas::AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override
    {
        return gas::AdjustmentOfAmbientSensorData{"lab", 1.5F};
    }
    std::optional<gas::AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int slot) override
    {
        gas::AdjustmentOfFlowSensorsData data;
        // Echoes the slot asked for, so the data of each slot can be told apart.
        data.adjustment_slot = slot;
        return data;
    }
    PowerStateCallback turnOn;
};

class NoPanel : public IDisplayPower {
public:
    void TurnOnLcd() override {}
    void TurnOffLcd() override {}
};

class DumpDialogTest : public CoreTest {
protected:
    DumpDialogTest()
    {
        // libsodium must be initialised before a key pair is made. The buffers below have the
        // Ed25519 sizes: 64 bytes for the secret key, 32 for the public one.
        EXPECT_GE(sodium_init(), 0);
        kesto::Binary secret(64);
        kesto::Binary raw(32);
        crypto_sign_keypair(raw.data(), secret.data());
        keys = std::make_shared<settings::DeviceKeys>(secret, raw);

        settingsObject = files.Start();
        // The name "x" serves just to get at the directory that the settings files live in.
        const std::string config = fs::path(files.PathOf("x")).parent_path().string();
        EXPECT_TRUE(settingsObject->GetSettingsRepository()->SaveSettings());
        kesto::WriteToFile(config + "/instrument-components.json", std::string(R"({"Components": {}})"));
        locator = std::make_shared<FileLocator>(FileLocator::Paths{config, work.Path().string(), ""});
        repository = std::make_shared<FileRepository>(locator, nullptr, nullptr);
        versions->ReadVersions();
        // Becomes the first part of the archive name that Archive() expects.
        info->SetHwSerialNumber("1234");

        // Stands in for a mounted stick. MediaRoot is set to its parent below; under another root
        // IsStickDirectory() would refuse the temporary path.
        fs::create_directories(stick.Path() / "media/usb0");
        mountPoint = (stick.Path() / "media/usb0").string();
        configFile->GetJson()["DeviceManager"]["MountPointFile"] = stick / "mpoint";
        configFile->GetJson()["DeviceManager"]["MediaRoot"] = stick / "media";

        archiver = std::make_shared<Archiver>(settingsObject, versions, store, keys, store, repository, repository,
                                              loginService, userManager, waitingHead, mainloop);
        archiver->SetFinishedCallback([this](kesto::ErrorCode code) { finished.push_back(code); });
        // The controller is dropped before the components are replaced, and MakeController()
        // builds a new one on the set assembled here.
        controller.reset();
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.configurations = configurations;
        members.settings = settingsObject;
        members.deviceManager = std::make_shared<DeviceManager>(std::make_shared<NoPanel>(), audit, settingsObject,
                                                                configurations, nullptr, mainloop);
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = waitingHead;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.statusLedController = statusLed;
        members.componentsInfo = info;
        members.archiver = archiver;
        components = std::make_shared<AppComponents>(std::move(members));
        MakeController();

        // The archive name is written in local time, so the zone is pinned to UTC; tzset() makes
        // the C library take it up.
        setenv("TZ", "UTC0", 1);
        tzset();
        AppStateBackupInProgress::SetClock([] { return kesto::DateTime{1735877106}; });  // 2025-01-03 04:05:06
    }
    ~DumpDialogTest() override
    {
        // The clock is a static and TZ belongs to the process, so both are put back for the tests
        // that follow.
        AppStateBackupInProgress::SetClock({});
        unsetenv("TZ");
        tzset();
    }

    // Brings the controller to the open dialog. The menu is entered first so that it is the last
    // domain to return to. A failed ASSERT here ends just this helper, not the test that called
    // it.
    void StickPlugged()
    {
        // The newline has to be gone before the mount point is checked, since IsStickDirectory()
        // compares the path character by character.
        stick.WriteFile("mpoint", mountPoint + "\n");
        fs::permissions(stick.Path() / "mpoint", fs::perms::owner_read | fs::perms::owner_write);
        controller->ChangeToDomainMenuScreen();
        Run();
        controller->OnExternalMemoryPlugged(true);
        Run();
        ASSERT_EQ(controller->GetCurrentDomainName(), "DumpDialog");
        ASSERT_EQ(CurrentStateName(), "DumpDialog");
    }
    StateDomainDumpDialog& Dialog()
    {
        // A cast to a reference throws if another domain is current, so a test that strayed fails
        // here.
        return dynamic_cast<StateDomainDumpDialog&>(controller->GetCurrentDomain());
    }
    std::string Logged() const
    {
        std::string text;
        for (const auto& entry : log.Entries()) {
            text += entry.message + "\n";
        }
        return text;
    }
    // The name StickFile() builds from serial number 1234 and the fixed clock. It has to follow
    // any change to either or to the format.
    std::string Archive() const { return mountPoint + "/1234_Backup_20250103-040506.zip"; }

    korvan::testing::SettingsFiles files;
    std::shared_ptr<Settings> settingsObject;
    // Declared before the version info, the store and the component info, whose initialisers use
    // its path. Members are destroyed in reverse, so the directory also outlives them.
    kesto::testing::TempDir work;
    kesto::testing::TempDir stick;
    std::string mountPoint;
    std::shared_ptr<FileLocator> locator;
    std::shared_ptr<FileRepository> repository;
    std::shared_ptr<VersionInfo> versions = std::make_shared<VersionInfo>(work.Path().string());
    std::shared_ptr<report::ReportStore> store =
        std::make_shared<report::ReportStore>((work.Path() / "report.sqlite").string());
    std::shared_ptr<settings::DeviceKeys> keys;
    std::shared_ptr<kesto::JsonFile> configFile = std::make_shared<kesto::JsonFile>(nullptr);
    std::shared_ptr<settings::Configurations> configurations = std::make_shared<settings::Configurations>(configFile);
    // On a file of its own: a serial number is taken only once written.
    std::shared_ptr<ComponentsInfo> info = std::make_shared<ComponentsInfo>(
        [this] {
            auto file = std::make_shared<kesto::JsonFile>(nullptr);
            file->SetWritableFile((work.Path() / "instrument-components.json").string());
            return file;
        }(),
        audit, mainloop);
    std::shared_ptr<WaitingHead> waitingHead = std::make_shared<WaitingHead>();
    std::shared_ptr<Archiver> archiver;
    // Codes from the archiver's general finished callback, which is separate from the completion
    // handed to StartUSBDump().
    std::vector<kesto::ErrorCode> finished;
};

TEST_F(DumpDialogTest, YesWritesTheSignedArchiveThenTheResultReturnsToTheMenu)
{
    StickPlugged();
    // Does what the dialog's first callback does, without going through the screen.
    Dialog().ChangeToStateBackupInProgress();
    Run();
    // Checked before the call below, which needs a callback to have been stored.
    ASSERT_TRUE(waitingHead->turnOn) << "the archiver did not ask for the head";
    waitingHead->turnOn(SimpleHeadPowerStateId::Ready);
    Run();
    ASSERT_TRUE(fs::exists(Archive())) << Logged();
    // The backup reports to its state alone; the general finished callback stays silent.
    EXPECT_TRUE(finished.empty());
    // Checked with the public half of the key pair made in the fixture, so an unsigned archive
    // would fail.
    EXPECT_TRUE(settings::SignedArchive(Archive()).IsSignatureValid({keys->GetPublicKey()}));
    EXPECT_EQ(CurrentStateName(), "AppStateBackupInProgress");
    // 99 ms leave the progress state standing and 1 ms more reaches the 100 ms of kResultDelay,
    // which pins the delay from both sides.
    mainloop->Advance(99ms);
    Run();
    EXPECT_EQ(CurrentStateName(), "AppStateBackupInProgress") << "result before its 100 ms";
    mainloop->Advance(1ms);
    Run();
    ASSERT_EQ(CurrentStateName(), "DumpResult");

    // Unplugging on the result screen returns to the last domain, the menu that StickPlugged()
    // came from.
    controller->OnExternalMemoryPlugged(false);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
}

// A crash mid-backup leaves the build's private directory on the stick; it
// goes when the stick is next seen, whether or not a backup follows. Files of
// others, even under a like name, stay.
TEST_F(DumpDialogTest, PartialBuildsACrashLeftGoWhenTheStickIsSeen)
{
    // The files are laid down before the stick is announced, because the clean-up runs when the
    // dialog is entered.
    const fs::path stickRoot(mountPoint);
    fs::create_directories(stickRoot / ".korvan-partial-Q7w2Zx");
    kesto::WriteToFile((stickRoot / ".korvan-partial-Q7w2Zx/1234_Backup_20250103-040506.zip").string(),
                       std::string("PK unsigned half"));
    kesto::WriteToFile((stickRoot / ".korvan-partial-Q7w2Zx/zi4Fk2Lm").string(), std::string("zip scratch"));
    // An empty build directory has to go as well: a crash can come before its first file.
    fs::create_directories(stickRoot / ".korvan-partial-empty0");
    // Names like ours, not ours: someone's directory of photos, and a file.
    fs::create_directories(stickRoot / ".korvan-partial-photos");
    // The suffix has six characters, like that of a real build, so the name alone cannot decide;
    // the foreign file inside is what keeps the directory.
    kesto::WriteToFile((stickRoot / ".korvan-partial-photos/beach.jpg").string(), std::string("JFIF"));
    kesto::WriteToFile((stickRoot / ".korvan-partial-Ab12Cd").string(), std::string("a file, not ours"));
    kesto::WriteToFile((stickRoot / "notes.txt").string(), std::string("kept"));
    StickPlugged();
    // A set, because directory iteration has no fixed order. Comparing the whole content shows
    // both what was removed and what was kept.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(stickRoot)) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{".korvan-partial-photos", ".korvan-partial-Ab12Cd", "notes.txt"}));
}

TEST_F(DumpDialogTest, MissingMountPointEndsInTheErrorDomainWithBackupFailed)
{
    StickPlugged();
    // Removed once the dialog is open, so the failure arises in ExecuteBackup(), which asks for
    // the mount point again.
    fs::remove(stick.Path() / "mpoint");
    Dialog().ChangeToStateBackupInProgress();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetCurrentState()->GetErrorCode(), -35104);
    EXPECT_EQ(kesto::GetErrorMessage(static_cast<kesto::ErrorCode>(-35104)), "Backup to memory stick failed");
    // The refusal comes before the archiver is called, so the stick stays untouched.
    EXPECT_TRUE(fs::is_empty(mountPoint));
}

// The power button may end the dialog while the archiver still waits for the head.
TEST_F(DumpDialogTest, CompletionAfterTheDialogEndedIsDropped)
{
    StickPlugged();
    Dialog().ChangeToStateBackupInProgress();
    Run();
    ASSERT_TRUE(waitingHead->turnOn);
    // Ends the dialog with the archiver's request to the head still open.
    controller->OnPowerButtonPressed();
    Run();
    ASSERT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    // The late answer lets the archiver go on. Its completion then finds the flag cleared and must
    // not touch the destroyed state.
    waitingHead->turnOn(SimpleHeadPowerStateId::Ready);
    // Well past the 100 ms result delay, so a result wrongly scheduled would have shown by now.
    mainloop->Advance(1s);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
}

}  // namespace
}  // namespace korvan::core::testing
