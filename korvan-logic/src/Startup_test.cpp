/*
 * Checks the start-up helpers against real files: option scanning, the choice and locking of the
 * configuration directory, the locator's search order, the check of the application configuration,
 * the time zone link, the scratch directory and the log roll-over. Most directory tests share a
 * fixture that builds a small copy of the instrument's directories and sends its arguments through
 * ScanProgramOptions into CreateFileLocator, so scanning and locating are tested together. The
 * time zone link path, the roll-over callback and the logging flag are process-wide, so the tests
 * that set them put them back.
 */
#include "korvan-logic/Startup.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/testing/FullMedium.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// One command line and the lists it must produce. The unknown list comes last with a default, so
// rows without refused arguments can leave it out.
struct ScanCase {
    Paths arguments;
    Paths search;
    Paths locale;
    Paths resource;
    Paths unknown = {};
};

TEST(ProgramOptionsTest, ScanFollowsTheOptionOrderAtEachArgument)
{
    // The scanner tries -d, -dl and -dr in that order within one pass of its loop. For "-d -dl
    // /loc", -d takes "-dl" and moves on to it, and the -dl test that follows then takes "/loc".
    // For "-dr -d /x", -dr takes "-d" when the -d test has already gone by, so "/x" starts the
    // next pass and ends up unknown.
    const std::vector<ScanCase> cases = {
        {{"korvan-app"}, {}, {}, {}},
        {{"korvan-app", "-d", "/data"}, {"/data"}, {}, {}},
        {{"korvan-app", "-dr", "/res"}, {}, {}, {"/res"}},
        {{"korvan-app", "-dl", "/loc"}, {}, {"/loc"}, {}},
        {{"korvan-app", "-d", "/a", "-dr", "/r", "-d", "/b", "-dl", "/l"}, {"/a", "/b"}, {"/l"}, {"/r"}},
        // An option without a value and unknown arguments are refused.
        {{"korvan-app", "-d"}, {}, {}, {}, {"-d"}},
        {{"korvan-app", "-x", "/y", "-D", "/z", "--d", "/w", "-d/v"},
         {},
         {},
         {},
         {"-x", "/y", "-D", "/z", "--d", "/w", "-d/v"}},
        {{"korvan-app", "-d", "/a", "stray", "-dl"}, {"/a"}, {}, {}, {"stray", "-dl"}},
        // A value is tried against the options after the one that took it...
        {{"korvan-app", "-d", "-dl", "/loc"}, {"-dl"}, {"/loc"}, {}},
        {{"korvan-app", "-dl", "-dr", "/res"}, {}, {"-dr"}, {"/res"}},
        // ...but not against the ones before it, so what follows is a stray.
        {{"korvan-app", "-dr", "-d", "/x"}, {}, {}, {"-d"}, {"/x"}},
        {{"korvan-app", "-d", "-d", "/x"}, {"-d"}, {}, {}, {"/x"}},
        // The program's own name is an argument like the others.
        {{"-d", "/first"}, {"/first"}, {}, {}},
    };
    for (const auto& scan : cases) {
        // The whole command line goes into the failure message, since the loop's line number alone
        // would not tell which row failed.
        std::string text;
        for (const auto& argument : scan.arguments) {
            text += argument + " ";
        }
        const ProgramOptions options = ScanProgramOptions(scan.arguments);
        EXPECT_EQ(scan.search, options.searchPaths) << text;
        EXPECT_EQ(scan.locale, options.localePaths) << text;
        EXPECT_EQ(scan.resource, options.resourcePaths) << text;
        EXPECT_EQ(scan.unknown, options.unknown) << text;
    }

    // The array overload stops at argc or at a null pointer, whichever comes first; here both fall
    // after "/data".
    const char* argv[] = {"korvan-app", "-d", "/data", nullptr};
    EXPECT_EQ(Paths{"/data"}, ScanProgramOptions(3, argv).searchPaths);
}

TEST(ProgramOptionsTest, HelpAndVersionAreRequestsOnlyWhereNoOptionTakesThemAsValue)
{
    struct Case {
        Paths arguments;
        bool help;
        bool version;
    };
    // A request counts when it is not the first argument and no option took it in the same pass.
    // In "-d --help" the index has moved from 1 to 2 by the time requests are looked at, so
    // "--help" stays a directory name; a lone "--help" stands at index 0, the program's name.
    const std::vector<Case> cases = {
        {{"korvan-app", "--help"}, true, false},
        {{"korvan-app", "-d", "/data", "-h"}, true, false},
        {{"korvan-app", "--version"}, false, true},
        {{"korvan-app", "-d", "--help"}, false, false},
        {{"korvan-app", "-dr", "--version"}, false, false},
        {{"--help"}, false, false},
        {{"korvan-app", "-help", "--h"}, false, false},
    };
    for (const auto& request : cases) {
        const ProgramOptions options = ScanProgramOptions(request.arguments);
        EXPECT_EQ(request.help, options.help) << request.arguments.back();
        EXPECT_EQ(request.version, options.version) << request.arguments.back();
    }
    const std::string usage = UsageText("korvan-app");
    // Looks for fragments, so the usage text can be reworded as long as the options and the two
    // hardware keys stay in it.
    for (const char* needed : {"-d DIR", "-dr DIR", "-dl DIR", "--help", "--version", "F5", "F12"}) {
        EXPECT_NE(usage.find(needed), std::string::npos) << needed;
    }
}

TEST(ProgramOptionsTest, StandardDirectoriesHoldNoScratchHomeOrLogDirectory)
{
    // Compares the lists as a whole: an added, dropped or reordered directory fails here, because
    // the order decides which of two files with the same name is found.
    const StandardDirectories standard;
    EXPECT_EQ("/mnt/config/korvan-app", standard.configuration);
    EXPECT_EQ(Paths{"/etc"}, standard.searchPaths);
    EXPECT_EQ((Paths{"/www/pages", "/usr/share", "/usr/share/korvan-pics/"}), standard.resourcePaths);
    EXPECT_EQ("/usr/share/locale", standard.locale);
    EXPECT_EQ("/tmp", standard.temporaryBase);
}

// The instrument's directories, made inside a temporary directory.
class FileLocatorSetUpTest : public ::testing::Test {
protected:
    FileLocatorSetUpTest()
    {
        // Besides the standard directories there are dev1 and dev2 for -d, res for -dr and loc for
        // -dl. "missing" is left out on purpose, as the name of a directory that does not exist.
        for (const char* name : {"config", "etc", "dev1", "dev2", "www", "share", "res", "locale", "loc", "tmp"}) {
            fs::create_directories(dir.Path() / name);
        }
        standard.configuration = dir / "config";
        standard.searchPaths = {dir / "etc"};
        standard.resourcePaths = {dir / "www", dir / "share"};
        standard.locale = dir / "locale";
        standard.temporaryBase = dir / "tmp";
    }

    std::shared_ptr<FileLocator> Create(const Paths& arguments)
    {
        // The scanner takes no request from index 0 and reports nothing unknown there, so a
        // program name has to come before the test's arguments.
        Paths all{"korvan-app"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return CreateFileLocator(ScanProgramOptions(all), standard);
    }

    kesto::testing::TempDir dir;
    StandardDirectories standard;
};

TEST_F(FileLocatorSetUpTest, InstrumentDirectoryIsTheOnlyWritableOneAndSearchedFirst)
{
    // Each name settles one question of order: both.json sets config against etc, factory.json
    // sets etc against dev1, and dev.json exists in dev1 alone.
    dir.WriteFile("config/both.json", "{}");
    dir.WriteFile("etc/both.json", "{}");
    dir.WriteFile("etc/factory.json", "{}");
    dir.WriteFile("dev1/factory.json", "{}");
    dir.WriteFile("dev1/dev.json", "{}");
    auto locator = Create({"-d", dir / "dev1"});

    EXPECT_EQ(dir / "config/", locator->GetWritableSearchPath());
    EXPECT_EQ(dir / "config/both.json", locator->GetFilePath("both.json"));
    // Command-line directories come after the standard read-only ones.
    EXPECT_EQ(dir / "etc/factory.json", locator->GetFilePath("factory.json"));
    EXPECT_EQ(dir / "dev1/dev.json", locator->GetFilePath("dev.json"));
    // Writes never go to a -d directory while the instrument's own exists.
    EXPECT_EQ(dir / "config/dev.json", locator->GetWritableFilePath("dev.json"));
    EXPECT_EQ(dir / "config/new.json", locator->GetWritableFilePath("new.json"));
}

TEST_F(FileLocatorSetUpTest, WithoutTheInstrumentDirectoryTheFirstExistingDashDDirectoryTakesItsPlace)
{
    fs::remove(dir.Path() / "config");
    dir.WriteFile("dev1/both.json", "{}");
    dir.WriteFile("etc/both.json", "{}");
    dir.WriteFile("dev2/other.json", "{}");
    // "missing" is passed over because it is no directory, so dev1 becomes the configuration
    // directory. It is then searched ahead of etc, whereas a -d directory beside an existing
    // config comes after etc.
    auto locator = Create({"-d", dir / "missing", "-d", dir / "dev1", "-d", dir / "dev2"});

    EXPECT_EQ(dir / "dev1/", locator->GetWritableSearchPath());
    EXPECT_EQ(dir / "dev1/both.json", locator->GetFilePath("both.json"));
    EXPECT_EQ(dir / "dev2/other.json", locator->GetFilePath("other.json"));
    // The file exists in dev2, yet a write goes to dev1: where a file was found has no say in
    // where it is written.
    EXPECT_EQ(dir / "dev1/other.json", locator->GetWritableFilePath("other.json"));
    EXPECT_EQ(dir / "dev1/new.json", locator->GetWritableFilePath("new.json"));
    EXPECT_EQ(dir / "dev1", ChooseConfigurationDirectory(
                                ScanProgramOptions({"app", "-d", dir / "missing", "-d", dir / "dev1"}), standard));
}

// The application configuration decides between the board and a desktop: one
// that is there but does not parse is a reason to stop, named with its line.
TEST_F(FileLocatorSetUpTest, AnApplicationConfigurationThatDoesNotParseIsNamedWithItsLine)
{
    auto locator = Create({});
    EXPECT_FALSE(CheckApplicationConfiguration(*locator)) << "a missing file means the defaults";
    struct Case {
        const char* text;
        const char* where;  // empty: no complaint
    };
    const Case cases[] = {
        {"{\"PowerManager\": {\"Simulate\": true}}", ""},
        {"{\n  \"PowerManager\": {\n    \"Simulate\": tr", "not valid JSON at line 3, column "},
        {"", "not valid JSON at line 1, column 1"},
        {"{\"a\": }", "not valid JSON at line 1, column "},
        // Parses, but does not fit: refused with the key and the type it needs.
        {"[]", "a value of the wrong type: the document: expected an object"},
        {"42", "a value of the wrong type: the document: expected an object"},
        {"{\"WebServer\": {\"RestApiPort\": \"nine\"}}",
         "a value of the wrong type: WebServer.RestApiPort: expected a number, not negative"},
        {"{\"WebServer\": {\"ExtraHostNames\": [\"site.example\", 7]}}",
         "a value of the wrong type: WebServer.ExtraHostNames: expected a list of texts"},
        {"{\"WebServer\": {\"ExtraHostNames\": [\"site.example\"]}}", ""},
        {"{\"PowerManager\": {\"Simulate\": 1}}",
         "a value of the wrong type: PowerManager.Simulate: expected true or false"},
        {"{\"DisplayController\": {\"BrightnessDevicePath\": 7}}",
         "a value of the wrong type: DisplayController.BrightnessDevicePath: expected a text"},
        {"{\"PowerManager\": []}", "a value of the wrong type: PowerManager: expected an object"},
        {"{\"SimpleHeadController\": {\"HeadCommunication\": {\"GpioMcuReady\": {\"Line\": -1}}}}",
         "a value of the wrong type: SimpleHeadController.HeadCommunication.GpioMcuReady.Line: expected a number, "
         "not negative"},
        {"{\"WebServer\": {\"RestApiPort\": 9111}, \"Wifi\": {\"Threshold\": -60}, \"Unknown\": 1}", ""},
    };
    for (const Case& c : cases) {
        dir.WriteFile("config/korvan-app-config.json", c.text);
        // A new locator for each text, so no state from an earlier case can carry over.
        auto fresh = Create({});
        const auto complaint = CheckApplicationConfiguration(*fresh);
        if (*c.where == '\0') {
            EXPECT_FALSE(complaint) << c.text;
            continue;
        }
        ASSERT_TRUE(complaint) << c.text;
        // A search for the last match that may start no later than position 0 is a prefix test:
        // the file name, the path and the reason must open the message, while the column number
        // and the advice after them stay free.
        EXPECT_EQ(complaint->rfind("korvan-app-config.json cannot be used: " + (dir / "config/korvan-app-config.json") +
                                       ": " + c.where,
                                   0),
                  0U)
            << *complaint;
    }

    // Anything but a regular file in its place is refused at once, without
    // waiting on a FIFO or following a link.
    const std::string file = dir / "config/korvan-app-config.json";
    // The locator's search passes over links, so the two link rows also cover the separate look at
    // the configuration directory's own entry. A read that followed the link to /dev/zero would
    // find no end of file, and the dangling link must not be taken for a missing file.
    const std::pair<const char*, std::function<void()>> kinds[] = {
        {"it is a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"it is a directory", [&] { std::filesystem::create_directory(file); }},
        {"it is a symbolic link", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
        {"it is a symbolic link", [&] { std::filesystem::create_symlink(file + ".gone", file); }},
    };
    for (const auto& [what, make] : kinds) {
        // The place may hold a directory from the round before. For a link, remove_all deletes the
        // link itself and leaves its target alone.
        std::filesystem::remove_all(file);
        make();
        const auto complaint = CheckApplicationConfiguration(*Create({}));
        ASSERT_TRUE(complaint) << what;
        EXPECT_NE(complaint->find(": " + std::string(what)), std::string::npos) << *complaint;
    }
}

TEST(ProgramOptionsTest, OnlyTheCommandLineDeclaresADesktop)
{
    EXPECT_TRUE(ScanProgramOptions({"korvan-app", "-d", "/data", "--desktop"}).desktop);
    // A known flag must stay out of the unknown list as well, or the option would be accepted and
    // reported as a stray at once.
    EXPECT_TRUE(ScanProgramOptions({"korvan-app", "-d", "/data", "--desktop"}).unknown.empty());
    // Taken as a directory, it declares nothing.
    EXPECT_FALSE(ScanProgramOptions({"korvan-app", "-d", "--desktop"}).desktop);
    EXPECT_NE(UsageText("korvan-app").find("--desktop"), std::string::npos);
}

TEST_F(FileLocatorSetUpTest, WithNeitherNothingIsWritable)
{
    fs::remove(dir.Path() / "config");
    dir.WriteFile("etc/factory.json", "{}");
    auto locator = Create({"-d", dir / "missing"});

    // Empty strings are how the locator says that nothing can be written; reading from the
    // standard directories goes on, as the last line checks.
    EXPECT_EQ("", locator->GetWritableSearchPath());
    EXPECT_EQ("", locator->GetWritableFilePath("new.json"));
    EXPECT_EQ(dir / "etc/factory.json", locator->GetFilePath("factory.json"));
}

// A configuration directory named through a link is the real directory: it
// is written, locked and searched as if it had been named itself.
TEST_F(FileLocatorSetUpTest, ADashDLinkToADirectoryIsTheRealDirectory)
{
    fs::remove(dir.Path() / "config");
    dir.WriteFile("dev1/dev.json", "{}");
    fs::create_directory_symlink(dir.Path() / "dev1", dir.Path() / "link");
    fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "dangling");
    // The dangling link comes first: it cannot be resolved, keeps its own name and fails the
    // directory test, so the choice moves on to the link that leads to dev1.
    const Paths arguments{"korvan-app", "-d", dir / "dangling", "-d", dir / "link"};
    auto locator = Create({"-d", dir / "dangling", "-d", dir / "link"});

    EXPECT_EQ(dir / "dev1/", locator->GetWritableSearchPath());
    EXPECT_EQ(dir / "dev1/dev.json", locator->GetFilePath("dev.json"));
    EXPECT_EQ(dir / "dev1", FindConfigurationDirectory(ScanProgramOptions(arguments), standard));
    // A return without text means the lock was taken. Its descriptor is left open until the
    // process ends, so dev1 stays locked for the check after the next one.
    EXPECT_EQ(std::nullopt, LockConfigurationDirectory(FindConfigurationDirectory(ScanProgramOptions(arguments), standard)));
    // Looks at the entry itself without following links, which shows that the lock file was
    // created in the real directory.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.Path() / "dev1/korvan-app.lock")));
    // A second start through the real name finds it taken.
    EXPECT_NE(std::nullopt, LockConfigurationDirectory(dir / "dev1"));
}

// The lock file is only ever a regular file of the directory: anything else
// in its place refuses the start, so two applications never share the files.
TEST(ConfigurationLockTest, ALockFileThatIsNoRegularFileRefusesTheStart)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* reason;
    };
    // The rows end at different checks. Opening without following links fails on both links,
    // whether or not the target exists. The FIFO can be opened, without blocking, and is turned
    // away by the file type test. A directory cannot be opened for writing, so it gets the general
    // message with the system's reason.
    const std::vector<Case> cases{
        {"dangling link", [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "gone", lock); },
         "symbolic link"},
        {"link to a file",
         [](const fs::path& lock) {
             std::ofstream(lock.parent_path() / "other") << "1";
             fs::create_symlink(lock.parent_path() / "other", lock);
         },
         "symbolic link"},
        {"FIFO", [](const fs::path& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "not a regular file"},
        {"directory", [](const fs::path& lock) { fs::create_directory(lock); }, "cannot be used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kesto::testing::TempDir dir;
        const fs::path lock = dir.Path() / "korvan-app.lock";
        c.plant(lock);
        const auto refusal = LockConfigurationDirectory(dir.Path().string());
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find(c.reason), std::string::npos) << *refusal;
        // Opening with the create flag through the dangling link would have made its target, so
        // the target must still be absent.
        EXPECT_FALSE(fs::exists(dir.Path() / "gone"));
    }
    kesto::testing::TempDir dir;
    EXPECT_EQ(std::nullopt, LockConfigurationDirectory(dir.Path().string()));
    // One process is enough to show the conflict: flock belongs to the open file description, and
    // the second call opens the file anew. The holder's number is read from the digits the first
    // call wrote into the file, hence this process's own id.
    const auto second = LockConfigurationDirectory(dir.Path().string());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->find("is in use by process " + std::to_string(getpid())), std::string::npos) << *second;
}

TEST_F(FileLocatorSetUpTest, ResourcesComeFromPackagedThenDashDrDirectoriesAndLocaleFromAnExistingDashDl)
{
    dir.WriteFile("www/style.css", "a");
    dir.WriteFile("res/style.css", "b");
    dir.WriteFile("res/icon.svg", "c");
    dir.WriteFile("config/secret.json", "{}");
    // The second -dl names a directory that does not exist and must not displace the first. With
    // style.css in both www and res, the packaged copy wins.
    auto locator = Create({"-dr", dir / "res", "-dl", dir / "loc", "-dl", dir / "missing"});

    EXPECT_EQ(dir / "www/style.css", locator->GetResourceFilePath("style.css"));
    EXPECT_EQ(dir / "res/icon.svg", locator->GetResourceFilePath("icon.svg"));
    EXPECT_EQ("", locator->GetResourceFilePath("secret.json")) << "configuration is never a resource";
    EXPECT_EQ(dir / "loc", locator->GetLocalePath());
    EXPECT_EQ(dir / "locale", Create({})->GetLocalePath());
}

TEST_F(FileLocatorSetUpTest, TimeZoneLinkIsAlwaysTheOneInTheWritableDirectory)
{
    // The link path is held for the whole process, so the old value is put back at the end for the
    // tests that follow.
    const std::string previous = kesto::SystemTime::GetLocaltimeLinkPath();
    // A decoy: a lookup through the search paths would find this link, while a time zone change
    // has to go to the writable directory.
    fs::create_symlink("/usr/share/zoneinfo/UTC", dir.Path() / "etc" / "localtime");

    auto locator = Create({});
    EXPECT_EQ(dir / "config/localtime", SetUpTimeZoneLink(*locator)) << "never the read-only system link";
    EXPECT_EQ(dir / "config/localtime", kesto::SystemTime::GetLocaltimeLinkPath());

    fs::create_symlink("/usr/share/zoneinfo/UTC", dir.Path() / "config" / "localtime");
    EXPECT_EQ(dir / "config/localtime", SetUpTimeZoneLink(*Create({})));

    // The link goes first, because fs::remove deletes a directory only when it is empty.
    fs::remove(dir.Path() / "config" / "localtime");
    fs::remove(dir.Path() / "config");
    EXPECT_EQ("", SetUpTimeZoneLink(*Create({})));
    kesto::SystemTime::SetLocaltimeLinkPath(previous);
}

TEST_F(FileLocatorSetUpTest, PrivateScratchDirectoryGoesWithTheGuardEvenWhileTheLocatorLives)
{
    auto locator = Create({});
    std::string path;
    {
        const TemporaryDirectoryGuard guard(*locator);
        // Copied out of the guard, since the path is needed after the guard is gone.
        path = guard.GetPath();
        ASSERT_EQ(0U, path.rfind(dir / "tmp/", 0)) << path;
        // Exactly 0700: the directory takes files with secrets, such as the Wi-Fi key written
        // below, so group and others get no access.
        EXPECT_EQ(fs::perms::owner_all, fs::status(path).permissions());
        EXPECT_EQ(path + "wpa_supplicant.conf", locator->GetTemporaryFilePath("wpa_supplicant.conf"));
        // WriteFile takes a name relative to the test directory, so the absolute path is cut down
        // first. The file also makes the guard remove a directory that is not empty.
        dir.WriteFile(fs::path(path).lexically_relative(dir.Path()).string() + "/wpa_supplicant.conf", "psk=1");
    }
    EXPECT_FALSE(fs::exists(path));
}

// A logger of its own that writes the bare entries to file alone, full at maxSize bytes.
el::Logger* FileLogger(const std::string& name, const std::string& file, const std::string& maxSize)
{
    // getLogger registers the name with the library for the whole process, so the tests unregister
    // it when they are done.
    el::Logger* logger = el::Loggers::getLogger(name);
    el::Configurations configuration;
    configuration.setToDefault();
    // The bare message keeps time and level out of the file, so the size of an entry follows from
    // its text and the sizes can be worked out.
    configuration.setGlobally(el::ConfigurationType::Format, "%msg");
    configuration.setGlobally(el::ConfigurationType::Filename, file);
    configuration.setGlobally(el::ConfigurationType::ToFile, "true");
    configuration.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    configuration.setGlobally(el::ConfigurationType::MaxLogFileSize, maxSize);
    el::Loggers::reconfigureLogger(logger, configuration);
    return logger;
}

TEST(LogRollOverTest, FullLogMovesToDotOneReplacingTheOlderOne)
{
    kesto::testing::TempDir dir;
    dir.WriteFile("app.log.1", "older backup\n");
    const std::string file = dir / "app.log";

    // With a limit of 100 bytes the file grows 30, 60, 90, 120. Entries 0 to 3 therefore move to
    // the backup, and 4 and 5 open the new file.
    el::Logger* logger = FileLogger("rollover-test", file, "100");
    InstallLogRollOver();

    // 30 bytes an entry: the fifth finds the file over its limit.
    for (int i = 0; i < 6; ++i) {
        CLOG(INFO, "rollover-test") << "entry " << i << " of the roll-over test";
    }
    logger->flush();

    const std::string backup = dir.ReadFile("app.log.1");
    const std::string current = dir.ReadFile("app.log");
    // The flag and the callback apply to every logger in the process, so they are taken back
    // before the results are compared.
    el::Loggers::removeFlag(el::LoggingFlag::StrictLogFileSizeCheck);
    el::Helpers::uninstallPreRollOutCallback();
    el::Loggers::unregisterLogger("rollover-test");

    EXPECT_EQ(std::string::npos, backup.find("older backup"));
    EXPECT_EQ(0U, backup.find("entry 0 ")) << backup;
    EXPECT_NE(std::string::npos, backup.find("entry 3 ")) << backup;
    EXPECT_EQ(0U, current.find("entry 4 ")) << current;
    EXPECT_NE(std::string::npos, current.find("entry 5 ")) << current;
}

// A full medium fails the library's file stream, and the library then takes
// the log for full at every entry: the history written before must survive
// the entries the medium refuses.
TEST(LogRollOverTest, EntriesTheMediumRefusesLeaveTheHistoryBeforeThem)
{
    kesto::testing::TempDir dir;
    dir.WriteFile("app.log.1", "older backup\n");
    const std::string file = dir / "app.log";

    // A limit of 1 MiB is far above the roughly 800 bytes written here, so a roll-over call can
    // come from the failed stream alone and not from the size.
    el::Logger* logger = FileLogger("refused-test", file, "1048576");
    InstallLogRollOver();

    for (int i = 0; i < 20; ++i) {
        CLOG(INFO, "refused-test") << "history " << i << " before the medium filled up";
    }
    logger->flush();
    {
        kesto::testing::FullMedium full(1);
        // Without a medium that really refuses writes, the rest would pass and show nothing.
        ASSERT_TRUE(full.IsActive());
        // Several refused entries, because the library asks for a roll-over at each of them: the
        // first may move the history to app.log.full, and the later ones must not replace it with
        // an empty or shorter log.
        for (int i = 0; i < 4; ++i) {
            CLOG(INFO, "refused-test") << "refused " << i;
            logger->flush();
        }
    }
    CLOG(INFO, "refused-test") << "written with room again";
    logger->flush();

    const std::string backup = dir.ReadFile("app.log.1");
    // The lines may lie in any of the three files, so they are searched together; where the split
    // falls is left open. The backup is compared on its own, since a refused write must not touch
    // it.
    const std::string text = backup + dir.ReadFile("app.log.full") + dir.ReadFile("app.log");
    el::Loggers::removeFlag(el::LoggingFlag::StrictLogFileSizeCheck);
    el::Helpers::uninstallPreRollOutCallback();
    el::Loggers::unregisterLogger("refused-test");

    // Both the older backup and the lines up to the failure are kept.
    EXPECT_EQ(backup, "older backup\n");
    for (int i = 0; i < 20; ++i) {
        EXPECT_NE(text.find("history " + std::to_string(i) + " before"), std::string::npos) << i << ":\n" << text;
    }
    EXPECT_NE(text.find("written with room again"), std::string::npos) << text;
}

TEST(LogRollOverTest, MissingFileOrBackupIsIgnored)
{
    kesto::testing::TempDir dir;
    // The null and the empty name return at once. The absent log makes the remove and the rename
    // fail, and both failures are ignored.
    RollOverLogFile(nullptr, 0);
    RollOverLogFile("", 0);
    RollOverLogFile((dir / "absent.log").c_str(), 10);
    dir.WriteFile("first.log", "text");
    // The size matters only when it is the library's -1 for a failed stream; any other value, such
    // as 4 here, means an ordinary move to the .1 name, even with no older backup to replace.
    RollOverLogFile((dir / "first.log").c_str(), 4);
    EXPECT_EQ("text", dir.ReadFile("first.log.1"));
    EXPECT_FALSE(fs::exists(dir.Path() / "first.log"));
}

}  // namespace
}  // namespace korvan
