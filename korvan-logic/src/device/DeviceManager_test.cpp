/*
 * Drives a DeviceManager against temporary files, a recording audit trail and a stubbed sudo
 * command, and checks the signals, audit rows and system changes that result. The base fixture
 * turns signals and audit rows into plain strings; reading either list also empties it, so an
 * expectation covers just what happened since the last read. The derived fixtures add what their
 * subject needs: a replaced PATH and a fixed UTC time for the clock, a mount-point file with
 * chosen mode and owner for the memory stick. Process-wide state such as PATH and the time zone
 * paths is put back after use.
 */
#include "korvan-logic/device/DeviceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using Entry = report::RecordingAudittrailWriter::Entry;

// Fills the constructor's display power argument; switching the panel has no effect here.
class NoPanel : public IDisplayPower {
public:
    void TurnOnLcd() override {}
    void TurnOffLcd() override {}
};

// The shared objects are built by the member initialisers in declaration order, so mainloop,
// audit, config and configurations must stay declared before manager, which takes them.
class DeviceManagerTest : public ::testing::Test {
protected:
    DeviceManagerTest()
    {
        // Set after manager was built: configurations wraps the same JsonFile, so a later change
        // to the JSON reaches the manager too. Tests rely on this to alter settings in their own
        // bodies.
        config->GetJson()["SimpleHeadController"]["FlowCalibration"]["AnemometerDevicePath"] = "/dev/ttyACM7";
        manager->AnemometerConnectionChanged.Connect(
            [this](bool plugged) { events.push_back(plugged ? "anemometer+" : "anemometer-"); });
        manager->MemoryStickConnectionChanged.Connect(
            [this](bool plugged) { events.push_back(plugged ? "stick+" : "stick-"); });
        manager->TypeCChanged.Connect([this] { events.push_back("typec"); });
    }

    std::vector<std::string> Events()
    {
        // Signals may arrive through the main loop, so its pending work runs before the list is
        // read.
        kesto::testing::RunUntilIdle();
        auto result = events;
        // Emptied so that the next call reports only newer signals.
        events.clear();
        return result;
    }
    // Renders a row as category, message and, if there is one, the parameter in brackets, for
    // example "3 Instrument time changed [+75s]". A parameter that is present but empty still
    // shows as "[]", which differs from a row without one.
    std::vector<std::string> AuditTexts()
    {
        std::vector<std::string> texts;
        for (const auto& entry : audit->Entries()) {
            texts.push_back(std::to_string(entry.category) + " " + entry.message +
                            (entry.hasParameter ? " [" + entry.parameter + "]" : ""));
        }
        audit->Clear();
        return texts;
    }

    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<kesto::JsonFile> config = std::make_shared<kesto::JsonFile>(nullptr);
    std::shared_ptr<settings::Configurations> configurations = std::make_shared<settings::Configurations>(config);
    std::shared_ptr<DeviceManager> manager = std::make_shared<DeviceManager>(
        std::make_shared<NoPanel>(), audit, nullptr, configurations, nullptr, mainloop);
    std::vector<std::string> events;
};

// One hot-plug event with the signals and audit rows expected from it; empty lists mean that the
// event must be ignored.
struct EventCase {
    const char* action;
    const char* devnode;
    const char* subsystem;
    const char* devtype;
    std::vector<std::string> events;
    std::vector<std::string> audit;
};

// A whole disk counts as a memory stick but its partition does not, so one stick gives one signal
// and one row. A tty counts as the anemometer only at the configured path, and "change" is ignored
// for both. For the typec subsystem every action listed gives the signal, with no row.
TEST_F(DeviceManagerTest, HotPlugEventsBecomeSignals)
{
    const std::vector<EventCase> cases{
        {"add", "/dev/sda", "block", "disk", {"stick+"}, {"5 Memory stick plugged in"}},
        {"remove", "/dev/sda", "block", "disk", {"stick-"}, {"5 Memory stick unplugged"}},
        {"change", "/dev/sda", "block", "disk", {}, {}},
        {"add", "/dev/sda1", "block", "partition", {}, {}},
        {"add", "/dev/ttyACM7", "tty", "", {"anemometer+"}, {}},
        {"remove", "/dev/ttyACM7", "tty", "", {"anemometer-"}, {}},
        {"change", "/dev/ttyACM7", "tty", "", {}, {}},
        {"add", "/dev/ttyUSB0", "tty", "", {}, {}},
        {"add", "", "typec", "", {"typec"}, {}},
        {"change", "", "typec", "", {"typec"}, {}},
        {"remove", "", "typec", "", {"typec"}, {}},
        {"bind", "", "typec", "port", {"typec"}, {}},
        {"add", "/dev/input/event3", "input", "", {}, {}},
    };
    for (const auto& c : cases) {
        // One manager takes all cases in turn, so each "remove" follows the "add" of the same
        // device.
        manager->HandleEvent(c.action, c.devnode, c.subsystem, c.devtype);
        const std::string what = std::string(c.action) + " " + c.devnode + " " + c.subsystem + " " + c.devtype;
        // Read before Events() runs the loop, so the row has to be written within HandleEvent
        // itself.
        EXPECT_EQ(AuditTexts(), c.audit) << what;
        EXPECT_EQ(Events(), c.events) << what;
    }
}

// With a null path in the configuration, /dev/ttyUSB0 is accepted as the anemometer, though the
// table above ignores it while another path is configured. The path is also written back into the
// JSON.
TEST_F(DeviceManagerTest, MissingAnemometerPathIsStoredAsTheDefault)
{
    config->GetJson()["SimpleHeadController"]["FlowCalibration"]["AnemometerDevicePath"] = Json::Value();
    manager->HandleEvent("add", "/dev/ttyUSB0", "tty", "");
    EXPECT_EQ(Events(), std::vector<std::string>{"anemometer+"});
    EXPECT_EQ(config->GetJson()["SimpleHeadController"]["FlowCalibration"]["AnemometerDevicePath"], "/dev/ttyUSB0");
}

// A recording sudo first on PATH that refuses the hardware clock when asked to.
class ClockTest : public DeviceManagerTest {
protected:
    ClockTest()
    {
        const char* path = std::getenv("PATH");
        savedPath = path != nullptr ? path : "";
        // The stub appends its arguments to sudo.log before it decides on a status, so a refused
        // call is logged as well. Only a call that mentions hwclock takes its exit code from
        // STUB_HWCLOCK_STATUS, 0 if unset; the date call succeeds.
        dir.WriteFile("bin/sudo", "#!/bin/sh\necho \"$*\" >> '" + (dir / "sudo.log") +
                                      "'\ncase \"$*\" in *hwclock*) exit \"${STUB_HWCLOCK_STATUS:-0}\";; esac\n");
        // Without the execute bit the shell lookup would pass over the stub.
        fs::permissions(dir / "bin/sudo", fs::perms::owner_all);
        // The stub's directory goes first so that it wins over a real sudo; the old entries stay
        // behind it for other programs.
        setenv("PATH", ((dir / "bin") + ":" + savedPath).c_str(), 1);
        // A fixed current time makes the audited step exact: setting 1800000075 is a step of +75
        // s.
        manager->SetUtcClock([] { return kesto::DateTime{1'800'000'000}; });
    }
    // The environment belongs to the whole process, so later tests would otherwise still find the
    // stub and its status.
    ~ClockTest() override
    {
        setenv("PATH", savedPath.c_str(), 1);
        unsetenv("STUB_HWCLOCK_STATUS");
    }
    // A log that does not exist reads as empty, which means that no command was run.
    std::string SudoLog() const { return fs::exists(dir / "sudo.log") ? dir.ReadFile("sudo.log") : ""; }

    std::string savedPath;
};

// The supplied UTC time does not move, so each step is measured from 1800000000: +75, then -3600
// (1799996400), then 0. A zero step is still audited and carried out, and it has no plus sign.
TEST_F(ClockTest, ClockStepIsAuditedAndTheHardwareClockFollows)
{
    EXPECT_TRUE(manager->SetClock(1'800'000'075));
    EXPECT_TRUE(manager->SetClock(1'800'000'000 - 3600));
    EXPECT_TRUE(manager->SetClock(1'800'000'000));
    // The order matters: hwclock --systohc copies the system time, so date must have set it first.
    EXPECT_EQ(SudoLog(),
              "-n date -u --set=@1800000075\n-n /sbin/hwclock --utc --systohc\n"
              "-n date -u --set=@1799996400\n-n /sbin/hwclock --utc --systohc\n"
              "-n date -u --set=@1800000000\n-n /sbin/hwclock --utc --systohc\n");
    EXPECT_EQ(AuditTexts(), (std::vector<std::string>{"3 Instrument time changed [+75s]",
                                                      "3 Instrument time changed [-3600s]",
                                                      "3 Instrument time changed [0s]"}));
}

TEST_F(ClockTest, FailingCommandsGiveTheirCodes)
{
    // Here date succeeds and only the hardware clock step fails, which gives the row "1 28885"
    // after the time change row.
    setenv("STUB_HWCLOCK_STATUS", "1", 1);
    EXPECT_FALSE(manager->SetClock(1'800'000'075));
    EXPECT_EQ(AuditTexts(), (std::vector<std::string>{"3 Instrument time changed [+75s]", "1 28885"}));

    // The row stands first; a clock that then does not move says so.
    setenv("PATH", (dir / "nowhere").c_str(), 1);  // no sudo at all
    // PATH now names a directory that does not exist, so already the date command fails. Its code
    // 28409 stands alone: no row for the hardware clock follows.
    EXPECT_FALSE(manager->SetClock(1'800'000'075));
    EXPECT_EQ(AuditTexts(), (std::vector<std::string>{"3 Instrument time changed [+75s]", "1 28409"}));
}

// SQLite turns a commit into a rollback when its commit hook returns non-zero.
int RefuseCommit(void*)
{
    return 1;
}

// A clock whose row the trail refuses is not set: every later row would carry
// the moved time with nothing saying it moved. In a request's batch and alone.
TEST_F(ClockTest, AClockWhoseRowIsRefusedIsNotSet)
{
    // A real store takes the place of the recording writer, because the refusal has to come from a
    // database commit.
    const auto trail = std::make_shared<report::ReportStore>(dir / "audit.db");
    DeviceManager clock(std::make_shared<NoPanel>(), trail, nullptr, configurations, nullptr, mainloop);
    clock.SetUtcClock([] { return kesto::DateTime{1'800'000'000}; });
    // Installed after the store has been opened, so only the rows written from here on are
    // refused.
    sqlite3_commit_hook(trail->GetClient()->GetHandle(), &RefuseCommit, nullptr);
    for (const bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "in a batch" : "alone");
        if (batch) {
            trail->BeginBatch();
        }
        // Within the batch the refusal must already show here, before EndBatch, since the caller
        // acts on this result.
        EXPECT_FALSE(clock.SetClock(1'800'000'075));
        if (batch) {
            trail->EndBatch();
        }
        // An empty log proves that neither date nor hwclock was started.
        EXPECT_EQ(SudoLog(), "");
    }
    // With the hook gone the same object sets the clock, so an earlier refusal leaves nothing
    // behind that blocks it.
    sqlite3_commit_hook(trail->GetClient()->GetHandle(), nullptr, nullptr);
    EXPECT_TRUE(clock.SetClock(1'800'000'075));
    EXPECT_EQ(SudoLog(), "-n date -u --set=@1800000075\n-n /sbin/hwclock --utc --systohc\n");
    EXPECT_EQ(trail->GetEntries().back().message, "Instrument time changed");
    // Lets work still queued in the loop run while clock and trail exist.
    kesto::testing::RunUntilIdle();
}

// A refused zone must leave the link at the last accepted one and give a row with the zone as its
// parameter; an accepted zone gives no row.
TEST_F(DeviceManagerTest, RefusedTimeZoneLeavesTheLinkAndIsAudited)
{
    // Both paths are static state of SystemTime, so they are kept here and restored at the end for
    // the tests that follow.
    const std::string savedLink = kesto::SystemTime::GetLocaltimeLinkPath();
    const std::string savedZoneinfo = kesto::SystemTime::GetZoneinfoPath();
    dir.WriteFile("zoneinfo/Europe/Berlin", "TZif");
    dir.WriteFile("zoneinfo/Europe/Zurich", "TZif");
    kesto::SystemTime::SetZoneinfoPath(dir / "zoneinfo/");
    kesto::SystemTime::SetLocaltimeLinkPath(dir / "localtime");

    EXPECT_TRUE(manager->SetTimeZone("Europe/Zurich"));
    // In turn: shell syntax after a valid name, a path that climbs out of the zone directory, a
    // zone without a file, and an empty name.
    for (const std::string zone : {"Europe/Berlin; touch x", "../../etc/passwd", "Europe/Nowhere", ""}) {
        EXPECT_FALSE(manager->SetTimeZone(zone)) << zone;
        // In the first round this also shows that accepting Europe/Zurich wrote no row, as the
        // list has not been read since.
        EXPECT_EQ(AuditTexts(), std::vector<std::string>{"1 28195 [" + zone + "]"});
        EXPECT_EQ(fs::read_symlink(dir / "localtime"), dir / "zoneinfo/Europe/Zurich");
    }
    // Had the first name reached a shell, its "touch x" would have left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_TRUE(manager->SetTimeZone("Europe/Berlin"));
    EXPECT_EQ(fs::read_symlink(dir / "localtime"), dir / "zoneinfo/Europe/Berlin");
    EXPECT_TRUE(AuditTexts().empty());

    kesto::SystemTime::SetZoneinfoPath(savedZoneinfo);
    kesto::SystemTime::SetLocaltimeLinkPath(savedLink);
}

// The mount-point file lies in a directory of its own inside the test's directory.
class MountPointTest : public DeviceManagerTest {
protected:
    MountPointTest()
    {
        // Mode 0755: others may read the directory but not write to it. The last step of
        // PlantedFilesAreNotTrusted changes just this.
        fs::create_directory(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        config->GetJson()["DeviceManager"]["MountPointFile"] = dir / "run/mpoint";
    }
    // The accepted file must belong to root, and chown to another user needs root as well, so
    // other users skip these tests.
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "owner checks need root";
        }
    }
    // Removing the old entry first gives a new file with the current owner; otherwise a symbolic
    // link or a changed owner from an earlier step would carry over. The mode is set by chmod, so
    // the umask has no part in it.
    void Write(const std::string& content, mode_t mode = 0644)
    {
        fs::remove(dir / "run/mpoint");
        dir.WriteFile("run/mpoint", content);
        ::chmod((dir / "run/mpoint").c_str(), mode);
    }
};

// Leading blanks are skipped, but the word needs whitespace after it: "/media/usb0" without a
// newline gives nothing. A word of 5000 characters is refused even with its newline.
TEST_F(MountPointTest, OneWordEndedByWhitespaceFromATrustedFile)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/media/usb0\n", "/media/usb0"},
        {"  /media/usb0 \n", "/media/usb0"},
        {"/media/usb0", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {std::string(5000, 'x') + "\n", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        Write(content);
        EXPECT_EQ(manager->GetMountPoint(), expected) << '"' << content.substr(0, 20) << '"';
    }
    fs::remove(dir / "run/mpoint");
    EXPECT_EQ(manager->GetMountPoint(), std::nullopt) << "missing file";
}

// Each step starts from a file that would be accepted and changes one property, so a refusal can
// be put down to that property.
TEST_F(MountPointTest, PlantedFilesAreNotTrusted)
{
    Write("/media/usb0\n");
    // Without this positive result the refusals below could have some unrelated cause.
    ASSERT_EQ(manager->GetMountPoint(), "/media/usb0");

    Write("/media/usb0\n", 0666);
    EXPECT_EQ(manager->GetMountPoint(), std::nullopt) << "writable by others";
    Write("/media/usb0\n", 0664);
    EXPECT_EQ(manager->GetMountPoint(), std::nullopt) << "writable by the group";

    Write("/media/usb0\n");
    ASSERT_EQ(::chown((dir / "run/mpoint").c_str(), 1000, 1000), 0);
    EXPECT_EQ(manager->GetMountPoint(), std::nullopt) << "another owner";

    // The link's target holds valid content, so the refusal is due to the link itself.
    dir.WriteFile("elsewhere", "/media/usb0\n");
    fs::remove(dir / "run/mpoint");
    fs::create_symlink(dir / "elsewhere", dir / "run/mpoint");
    EXPECT_EQ(manager->GetMountPoint(), std::nullopt) << "a symbolic link";

    Write("/media/usb0\n");
    // The file is acceptable again; only the directory around it is now open to everyone.
    fs::permissions(dir / "run", fs::perms::all);
    EXPECT_EQ(manager->GetMountPoint(), std::nullopt) << "a directory anyone may write";
}

}  // namespace
}  // namespace korvan
