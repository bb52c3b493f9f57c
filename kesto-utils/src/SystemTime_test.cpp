/*
 * Checks the clock commands, the time-zone link and the zone list of SystemTime, working on real
 * files and links in temporary directories. Link path, zone directory and cached zone list are
 * process-wide, so the fixture saves both paths, empties the cache and undoes both changes
 * afterwards. External commands go to stubs or to a recording runner, which lets tests prove that
 * a command ran with exact arguments or that none ran. Several tests use the host's
 * /usr/share/zoneinfo and need its usual zone files.
 */
#include "kesto-utils/SystemTime.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "SystemTimeInternal.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/StubCommands.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::RecordingCommandRunner;
using testing::ScopedCommandRunner;
using testing::StubCommands;
using ZoneList = std::vector<std::pair<std::string, std::string>>;

// Every test starts from the process's initial settings and an empty zone list.
class SystemTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLink_ = SystemTime::GetLocaltimeLinkPath();
        savedZoneinfo_ = SystemTime::GetZoneinfoPath();
        // GetTimeZones fills the list only while it is empty, so entries left by an earlier test
        // would hide the directory this test sets up.
        detail::ClearTimeZoneCache();
    }
    void TearDown() override
    {
        SystemTime::SetLocaltimeLinkPath(savedLink_);
        // The saved path already ends in "/", and GetZoneinfoPath adds one only where it is
        // missing, so saving and restoring repeatedly does not lengthen it.
        SystemTime::SetZoneinfoPath(savedZoneinfo_);
        detail::ClearTimeZoneCache();
    }

    // Directory iteration has no defined order, hence the sort. A leftover temporary link such as
    // "localtime.new-0000002a" would appear here too.
    static std::vector<std::string> DirectoryNames(const fs::path& dir)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Makes link point at the zone's file and has the clock settings use it.
    static void UseLink(const std::string& link, const std::string& zone)
    {
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well. symlink fails if the name exists, so a link path can be used
        // once per directory.
        ASSERT_EQ(symlink(("/usr/share/zoneinfo/" + zone).c_str(), link.c_str()), 0);
        SystemTime::SetLocaltimeLinkPath(link);
    }

private:
    std::string savedLink_;
    std::string savedZoneinfo_;
};

TEST_F(SystemTimeTest, DefaultsNameTheInstrumentsLinkAndTheSystemZoneFiles)
{
    // The fixture saved the values the process started with.
    SystemTime::SetLocaltimeLinkPath("x");
    // The framework calls TearDown again after the test; that is harmless because it only assigns
    // the same saved strings and clears an empty cache.
    TearDown();
    EXPECT_EQ(SystemTime::GetLocaltimeLinkPath(), "/mnt/config/korvan-app/localtime");
    EXPECT_EQ(SystemTime::GetZoneinfoPath(), "/usr/share/zoneinfo/");
}

TEST_F(SystemTimeTest, ClockCommandsRunThroughSudoWithoutPrompt)
{
    StubCommands stubs;
    EXPECT_TRUE(SystemTime::SetClock(0));
    // A time before 1970 must keep its minus sign in the argument.
    EXPECT_TRUE(SystemTime::SetClock(-1));
    EXPECT_TRUE(SystemTime::SetClock(1710504005));
    EXPECT_TRUE(SystemTime::SyncHardwareClock());
    EXPECT_EQ(stubs.CommandLines(), (std::vector<std::string>{
                                        "sudo -n date -u --set=@0",
                                        "sudo -n date -u --set=@-1",
                                        "sudo -n date -u --set=@1710504005",
                                        "sudo -n /sbin/hwclock --utc --systohc",
                                    }));

    // From here the stubbed sudo fails, and both calls must turn the non-zero result into false.
    stubs.SetExitCode("sudo", 1);
    LogCapture log;
    EXPECT_FALSE(SystemTime::SetClock(5));
    EXPECT_FALSE(SystemTime::SyncHardwareClock());
    // 256 is the raw wait status of exit code 1, which sits one byte up: 1 * 256.
    EXPECT_TRUE(log.Contains("Could not execute command (err=256): sudo -n /sbin/hwclock --utc --systohc"));
}

TEST_F(SystemTimeTest, ClockCommandsRunWithoutAShell)
{
    auto runner = std::make_shared<RecordingCommandRunner>();
    ScopedCommandRunner scoped(runner);
    LogCapture log;
    EXPECT_TRUE(SystemTime::SetClock(-1));
    EXPECT_TRUE(SystemTime::SyncHardwareClock());
    // Recorded as program runs (arguments joined), never as shell text.
    EXPECT_EQ(runner->Commands(), (std::vector<std::string>{"sudo -n date -u --set=@-1",
                                                            "sudo -n /sbin/hwclock --utc --systohc"}));
    // SetClock writes this text separately from the argument list, so the check notices when the
    // two drift apart.
    EXPECT_TRUE(log.Contains("Using the following command to set the Time: sudo -n date -u --set=@-1"));
}

TEST_F(SystemTimeTest, ClocksAreRead)
{
    // The reading is bracketed by two whole-second times. ReadClock drops the nanoseconds, so
    // equal values are normal.
    const std::time_t before = std::time(nullptr);
    const DateTime now = SystemTime::GetRealtimeUtcClock();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
    // The monotonic clock has no fixed starting date, so only its order can be checked; two
    // readings within one second are equal.
    const DateTime first = SystemTime::GetMonotonicClock();
    EXPECT_GE(first, 0);
    EXPECT_GE(SystemTime::GetMonotonicClock(), first);
}

TEST_F(SystemTimeTest, TimeZoneNameComesFromTimedatectl)
{
    StubCommands stubs;
    EXPECT_EQ(SystemTime::GetTimeZone(), "Europe/Zurich");
    stubs.SetEnv("KORVAN_STUB_TIMEZONE", "America/Argentina/Buenos_Aires");
    EXPECT_EQ(SystemTime::GetTimeZone(), "America/Argentina/Buenos_Aires");
    stubs.SetEnv("KORVAN_STUB_TIMEZONE", "");
    EXPECT_EQ(SystemTime::GetTimeZone(), "");

    auto runner = std::make_shared<RecordingCommandRunner>();
    ScopedCommandRunner scoped(runner);
    // The first line with the key decides, even when its value is empty; the UTC line after it is
    // not reached.
    runner->SetOutput("timedatectl show", "Timezone=\nTimezone=UTC\n");
    EXPECT_EQ(SystemTime::GetTimeZone(), "");
    runner->SetOutput("timedatectl show", "NTP=no\nTimezone=Asia/Tokyo");  // no line end at the end
    EXPECT_EQ(SystemTime::GetTimeZone(), "Asia/Tokyo");
    // A command that cannot run gives the same empty string as an empty value, so only the log
    // tells the two apart.
    runner->SetOutput("timedatectl show", std::nullopt);
    LogCapture log;
    EXPECT_EQ(SystemTime::GetTimeZone(), "");
    EXPECT_TRUE(log.Contains("Cannot execute timedatectl show"));
}

TEST_F(SystemTimeTest, SetTimeZoneReplacesTheLinkInOneStep)
{
    testing::TempDir dir;
    const std::string link = dir / "localtime";
    ASSERT_NO_FATAL_FAILURE(UseLink(link, "UTC"));
    auto runner = std::make_shared<RecordingCommandRunner>();
    ScopedCommandRunner scoped(runner);

    EXPECT_TRUE(SystemTime::SetTimeZone("Europe/Zurich"));
    // read_symlink returns the text stored in the link, which is the zone directory followed by
    // the name as given, without resolving it.
    EXPECT_EQ(fs::read_symlink(link), "/usr/share/zoneinfo/Europe/Zurich");
    EXPECT_TRUE(SystemTime::SetTimeZone("America/Argentina/Buenos_Aires"));
    // "+" belongs to the accepted characters because zone names such as this one need it.
    EXPECT_TRUE(SystemTime::SetTimeZone("Etc/GMT+1"));
    EXPECT_EQ(fs::read_symlink(link), "/usr/share/zoneinfo/Etc/GMT+1");
    // Three replacements went through temporary names beside the link, and none of those may
    // remain.
    EXPECT_EQ(DirectoryNames(dir.Path()), std::vector<std::string>{"localtime"});
    EXPECT_TRUE(runner->Commands().empty());  // no shell involved
}

// The kernel reports every change of the directory: the link is replaced by a
// rename over it, never removed and made again, so no reader ever finds the
// time-zone link missing (and a failed new link leaves the old one).
TEST_F(SystemTimeTest, TheLinkIsNeverAbsentWhileItIsReplaced)
{
    testing::TempDir dir;
    const std::string link = dir / "localtime";
    ASSERT_NO_FATAL_FAILURE(UseLink(link, "UTC"));
    // Without IN_NONBLOCK the read loop below would wait forever once all events are consumed;
    // with it, read returns -1 and ends the loop.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after UseLink, so the creation of the initial link is not among the events.
    ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE), 0);

    ASSERT_TRUE(SystemTime::SetTimeZone("Europe/Zurich"));
    ASSERT_TRUE(SystemTime::SetTimeZone("Asia/Tokyo"));

    std::vector<std::string> linkEvents;
    // The buffer is read through inotify_event pointers and therefore needs that type's alignment.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t got; (got = read(watch, buffer, sizeof(buffer))) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // The temporary names also cause events, one for their creation and one for being
            // moved away; only those of the link itself count here. The name is padded with null
            // bytes, and the string conversion stops at the first.
            if (event->len > 0 && std::string(event->name) == "localtime") {
                linkEvents.push_back((event->mask & IN_DELETE)       ? "deleted"
                                     : (event->mask & IN_MOVED_FROM) ? "moved away"
                                     : (event->mask & IN_CREATE)     ? "created"
                                                                     : "renamed over");
            }
            // Events have varying sizes: the header is followed by len bytes of name, padding
            // included.
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    // One event for each of the two SetTimeZone calls. A version that unlinked first would add
    // "deleted" and "created".
    EXPECT_EQ(linkEvents, (std::vector<std::string>{"renamed over", "renamed over"}));
    EXPECT_EQ(fs::read_symlink(link), "/usr/share/zoneinfo/Asia/Tokyo");
}

TEST_F(SystemTimeTest, RefusedZonesLeaveTheOldLinkInPlace)
{
    testing::TempDir dir;
    const std::string link = dir / "localtime";
    ASSERT_NO_FATAL_FAILURE(UseLink(link, "Europe/Zurich"));
    auto runner = std::make_shared<RecordingCommandRunner>();
    ScopedCommandRunner scoped(runner);
    LogCapture log;

    // Most entries already fail on their spelling: dots, a doubled or leading slash, a space, a
    // line end or shell characters. "Europe/Nowhere" is well spelled but has no file, and "Europe"
    // is a directory, so these two reach the file check.
    const std::string refused[] = {
        "../../etc/shadow", "a;b", "", "Europe/../../../etc/shadow", "Europe/Nowhere", "Europe", "/etc/shadow",
        "Europe//Zurich", "Europe/Zurich ", "Europe/Zurich\nUTC", "$(reboot)", "zone.tab",
        "localtime",  // a link out of the zone directory on some systems
    };
    for (const auto& zone : refused) {
        EXPECT_FALSE(SystemTime::SetTimeZone(zone)) << zone;
        // Checked after every attempt, so a failure names the zone that changed the link.
        EXPECT_EQ(fs::read_symlink(link), "/usr/share/zoneinfo/Europe/Zurich") << zone;
    }
    EXPECT_TRUE(log.Contains("Refusing unknown time zone: a;b"));
    // Printable turns the line end into "?", which keeps a refused name from starting a log line
    // of its own.
    EXPECT_TRUE(log.Contains("Refusing unknown time zone: Europe/Zurich?UTC"));
    EXPECT_EQ(DirectoryNames(dir.Path()), std::vector<std::string>{"localtime"});
    EXPECT_TRUE(runner->Commands().empty());
}

TEST_F(SystemTimeTest, ZoneFilesAreLookedUpInTheGivenDirectory)
{
    testing::TempDir dir;
    // The content does not matter here: the check asks only for a regular file, and setting a zone
    // does not read it.
    dir.WriteFile("zoneinfo/Europe/Zurich", "TZif");
    dir.WriteFile("zoneinfo/Europe/Busingen", "TZif");
    dir.WriteFile("outside", "secret");
    // A relative target is resolved from the directory of the link, so this one leads to
    // Europe/Busingen.
    ASSERT_EQ(symlink("Busingen", (dir / "zoneinfo/Europe/Alias").c_str()), 0);
    // The first ".." reaches zoneinfo itself, which is still allowed; the second leaves it, and
    // the walk stops there.
    ASSERT_EQ(symlink("../../outside", (dir / "zoneinfo/Europe/Escape").c_str()), 0);
    dir.WriteFile("zoneinfo/Etc/UTC", "TZif");
    // This one climbs only as far as zoneinfo and then goes down into Etc, so every step stays
    // inside.
    ASSERT_EQ(symlink("../Etc/UTC", (dir / "zoneinfo/Europe/Relative").c_str()), 0);
    // A link to itself never reaches a file; the walk gives up at the 41st link.
    ASSERT_EQ(symlink("Loop", (dir / "zoneinfo/Europe/Loop").c_str()), 0);
    // Given without a final "/", which GetZoneinfoPath supplies before the zone name is joined on.
    SystemTime::SetZoneinfoPath(dir / "zoneinfo");
    const std::string link = dir / "localtime";
    SystemTime::SetLocaltimeLinkPath(link);

    EXPECT_TRUE(SystemTime::SetTimeZone("Europe/Zurich"));
    EXPECT_EQ(fs::read_symlink(link), dir / "zoneinfo/Europe/Zurich");
    EXPECT_TRUE(SystemTime::SetTimeZone("Europe/Alias"));
    EXPECT_TRUE(SystemTime::SetTimeZone("Europe/Relative"));
    EXPECT_FALSE(SystemTime::SetTimeZone("Europe/Escape"));
    EXPECT_FALSE(SystemTime::SetTimeZone("Europe/Loop"));
    EXPECT_FALSE(SystemTime::SetTimeZone("Etc"));
    EXPECT_FALSE(SystemTime::SetTimeZone("Asia/Tokyo"));
    // The last accepted zone remains after four refusals, and the link names Europe/Relative
    // rather than the file it leads to.
    EXPECT_EQ(fs::read_symlink(link), dir / "zoneinfo/Europe/Relative");
}

TEST_F(SystemTimeTest, MissingLinkPathOrDirectoryFails)
{
    testing::TempDir dir;
    const fs::path cwd = fs::current_path();
    // With an empty link path, a link built from it would land in the working directory, so the
    // test moves to an empty one where it would show.
    fs::current_path(dir.Path());
    LogCapture log;
    SystemTime::SetLocaltimeLinkPath("");
    EXPECT_FALSE(SystemTime::SetTimeZone("Europe/Zurich"));
    EXPECT_TRUE(log.Contains("Cannot set the time zone Europe/Zurich: no time-zone link path"));
    fs::current_path(cwd);
    EXPECT_TRUE(DirectoryNames(dir.Path()).empty());  // no stray link in the working directory

    // The zone itself is accepted here; creating the temporary link fails because its directory
    // does not exist, and that error is not retried.
    SystemTime::SetLocaltimeLinkPath(dir / "missing/localtime");
    EXPECT_FALSE(SystemTime::SetTimeZone("Europe/Zurich"));
    EXPECT_TRUE(log.Contains("Cannot create time-zone link"));
    EXPECT_TRUE(DirectoryNames(dir.Path()).empty());
}

// Needs WSL_DISTRO_NAME to be unset, since GetTimeZones otherwise reads the development list
// instead of tzdata.zi.
TEST_F(SystemTimeTest, ZoneListComesFromTheZoneDatabaseInThisProcessWithCurrentOffsets)
{
    testing::TempDir zoneinfo;
    // Real zone files are copied because GLib computes the offsets from their content. copy_file
    // follows links, so the copies are regular files even where the host has links.
    for (const char* zone : {"Asia/Tokyo", "Africa/Abidjan", "Etc/UTC", "America/New_York"}) {
        fs::create_directories(fs::path(zoneinfo / zone).parent_path());
        fs::copy_file(fs::path("/usr/share/zoneinfo") / zone, zoneinfo / zone);
    }
    fs::create_symlink("Asia/Tokyo", zoneinfo / "Japan");
    fs::create_symlink("Etc/UTC", zoneinfo / "UTC");
    // Listed below as a link name, but its file lies outside the directory, so it must not appear.
    fs::create_symlink("/etc/passwd", zoneinfo / "Outside");
    // Nine names stand on "Z" and "L" lines; Outside, No/File and ../etc drop out, which leaves
    // six. The rule line and the continuation line starting with "9" are skipped by their first
    // word.
    zoneinfo.WriteFile("tzdata.zi",
                       "# version 2024a\n"
                       "R u 1967 2006 - O lastSu 2 0 S\n"
                       "Z Asia/Tokyo 9:18:59 - LMT 1887 D 31 15u\n"
                       "9 u J%sT\n"
                       "Z Africa/Abidjan -0:16:8 - LMT 1912\n"
                       "Z America/New_York -4:56:2 - LMT 1883 N 18 17u\n"
                       "Z Etc/UTC 0 - UTC\n"
                       "L Etc/UTC UTC\n"
                       "L Asia/Tokyo Japan\n"
                       "L Asia/Tokyo Outside\n"
                       "Z No/File 0 - X\n"
                       "Z ../etc 0 - X\n");
    SystemTime::SetZoneinfoPath(zoneinfo.Path().string());
    auto runner = std::make_shared<RecordingCommandRunner>();
    ScopedCommandRunner scoped(runner);

    ZoneList list;
    ASSERT_TRUE(SystemTime::GetTimeZones(&list));
    // Sorted; names without a file inside the directory (or leading out of it) left out.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0], (std::pair<std::string, std::string>("Africa/Abidjan", "+0000")));
    EXPECT_EQ(list[1].first, "America/New_York");
    // New York is at -0500 in winter and -0400 in summer, so the expected value depends on the day
    // the test runs.
    EXPECT_TRUE(std::regex_match(list[1].second, std::regex("-0[45]00"))) << list[1].second;
    EXPECT_EQ(list[2], (std::pair<std::string, std::string>("Asia/Tokyo", "+0900")));
    EXPECT_EQ(list[3], (std::pair<std::string, std::string>("Etc/UTC", "+0000")));
    EXPECT_EQ(list[4], (std::pair<std::string, std::string>("Japan", "+0900")));
    EXPECT_EQ(list[5], (std::pair<std::string, std::string>("UTC", "+0000")));
    EXPECT_TRUE(runner->Commands().empty());

    // Made once: a second call appends the kept list, without reading again.
    fs::remove(zoneinfo / "tzdata.zi");
    ASSERT_TRUE(SystemTime::GetTimeZones(&list));
    // The call appends to the caller's list without clearing it: 6 + 6 = 12. Entry 8 is therefore
    // entry 2 of the second copy.
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[8], list[2]);
}

TEST_F(SystemTimeTest, AMissingZoneListGivesFalse)
{
    testing::TempDir zoneinfo;
    SystemTime::SetZoneinfoPath(zoneinfo.Path().string());
    LogCapture log;
    ZoneList list;
    EXPECT_FALSE(SystemTime::GetTimeZones(&list));
    EXPECT_TRUE(log.Contains("Cannot read the list of time zones " + (zoneinfo / "tzdata.zi")));
    // On failure the caller's list is left as it was.
    EXPECT_TRUE(list.empty());
}

TEST_F(SystemTimeTest, DevelopmentHostsReadTheZoneListFromAFile)
{
    StubCommands stubs;  // restores WSL_DISTRO_NAME afterwards
    // Only the presence of the variable counts, not its value.
    stubs.SetEnv("WSL_DISTRO_NAME", "Debian");
    testing::TempDir dir;
    const fs::path cwd = fs::current_path();
    // The list file has a relative path, so the working directory decides where it is looked for.
    fs::current_path(dir.Path());
    LogCapture log;
    ZoneList list;
    // The failed attempt leaves the cache empty, which is why the same call can succeed once the
    // file exists.
    EXPECT_FALSE(SystemTime::GetTimeZones(&list));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(log.Contains("Failed to read timezones from file: cmake-build-debug/data/timezones.txt"));

    dir.WriteFile("cmake-build-debug/data/timezones.txt", "Europe/Zurich\t+0100\nAsia/Tokyo\t+0900\n");
    EXPECT_TRUE(SystemTime::GetTimeZones(&list));
    fs::current_path(cwd);
    // Entries keep the order of the file; unlike names from tzdata.zi they are not sorted.
    EXPECT_EQ(list, (ZoneList{{"Europe/Zurich", "+0100"}, {"Asia/Tokyo", "+0900"}}));
    EXPECT_TRUE(stubs.CommandLines().empty());
}

}  // namespace
}  // namespace kesto
