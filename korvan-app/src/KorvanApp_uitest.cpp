// Starts the built program the way the desktop run does and ends it with a
// signal, as the instrument's service manager would.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <json/writer.h>

#include "ProgramUnderTest.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/Startup.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingResultController.h"
#include "korvan-logic/sampling/SamplingSummary.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& directory)
{
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

using korvan::testing::GetFromLoopback;
using korvan::testing::ReadText;
using korvan::testing::kProgramPatience;
using korvan::testing::WaitFor;

class KorvanAppTest : public korvan::testing::ProgramUnderTest<::testing::TestWithParam<int>> {
protected:
    void Start() { StartIn(workingDirectory.Path()); }

    kesto::testing::TempDir workingDirectory;
};

TEST_P(KorvanAppTest, RunsUntilTheSignalThenExitsCleanlyLeavingFilesOnlyInItsDirectory)
{
    const std::set<std::string> tmpBefore = Names("/tmp");
    Start();
    ASSERT_TRUE(WaitFor([this] { return Log().find("Korvan App startup finished") != std::string::npos; },
                        kProgramPatience))
        << Log();

    ASSERT_EQ(0, kill(pid, GetParam()));
    EXPECT_TRUE(WaitFor([this] { return Log().find("Exit.") != std::string::npos; }, kProgramPatience))
        << Log();
    ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));
    ASSERT_TRUE(WIFEXITED(endStatus)) << "status " << endStatus;
    EXPECT_EQ(0, WEXITSTATUS(endStatus));

    const std::string printed = Output();
    EXPECT_NE(std::string::npos,
              printed.find("Filepath to change the timezone: " + config.Path().string() + "/localtime"))
        << printed;
    EXPECT_NE(std::string::npos, printed.find("Exit."));
    // Neither the temporary directory nor its log directory is ever served as a resource
    // (the build tree itself may well lie under /tmp).
    for (const char* refused : {"Added Resource Path: /tmp/\n", "Added Resource Path: /tmp/log/\n",
                                "Added Resource Path: ./\n"}) {
        EXPECT_EQ(std::string::npos, printed.find(refused)) << printed;
    }

    // Nothing of the program's appeared in /tmp (other tests may be running, so
    // only names of this program count), and nothing in its working directory.
    const std::set<std::string> created = Names(config.Path());
    // Tests running beside this one make scratch directories of the same form
    // ("korvan-app." and six characters); this run's own one is named in its log
    // and must be gone.
    const std::string marker = "Private temporary directory: ";
    const std::string runLog = Log();
    if (const auto at = runLog.find(marker); at != std::string::npos) {
        const auto begin = at + marker.size();
        const std::string own = runLog.substr(begin, runLog.find('\n', begin) - begin);
        EXPECT_FALSE(std::filesystem::exists(own)) << own;
    }
    // Its working directory: "korvan-app.", the user id, "." and 16 hex digits.
    const auto scratch = [](const std::string& name) {
        return std::regex_match(name, std::regex(R"(korvan-app\.[0-9]+\.[0-9a-f]{16})"));
    };
    for (const auto& name : Names("/tmp")) {
        if (tmpBefore.count(name) == 0 && !scratch(name)) {
            EXPECT_FALSE(name.rfind("korvan-app", 0) == 0 || created.count(name) != 0) << "/tmp/" << name;
        }
    }
    EXPECT_TRUE(Names(workingDirectory.Path()).empty());
    EXPECT_TRUE(created.count("korvan-app.log"));
    // The trail was closed: its write-ahead log moved into the database file.
    const auto walFile = config.Path() / "korvan-report.sqlite-wal";
    EXPECT_TRUE(!std::filesystem::exists(walFile) || std::filesystem::file_size(walFile) == 0U);
    EXPECT_GT(std::filesystem::file_size(config.Path() / "korvan-report.sqlite"), 4096U);

    // Nothing privileged reached the machine (the stubs on PATH would have seen
    // it): the firewall chains were closed at start and at the end on record only.
    for (const auto& line : stubs.CommandLines()) {
        EXPECT_EQ(line.find("sudo"), std::string::npos) << line;
    }
    const std::string recorded = ReadText(config.Path() / "system-commands.log");
    const std::string closeUpdate = "run: 'sudo' '-n' '/usr/sbin/iptables' '-F' 'UPDATE'\n";
    int closings = 0;
    for (auto at = recorded.find(closeUpdate); at != std::string::npos; at = recorded.find(closeUpdate, at + 1)) {
        ++closings;
    }
    EXPECT_EQ(closings, 2) << recorded;

    // A first start on an empty directory is no error, in the log file or on the
    // terminal before the log file is set up.
    std::istringstream lines(Log() + printed);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("  ERROR  "), std::string::npos) << line;
    }
}

class KorvanAppSecondStartTest : public korvan::testing::ProgramUnderTest<::testing::Test> {
protected:
    bool WaitForLog(const std::string& text, int count = 1) const
    {
        return WaitFor([&] { return korvan::testing::Occurrences(Log(), text) >= count; }, kProgramPatience);
    }
    std::string WorkingDirectory() const
    {
        // Said before the log file is set up: on the terminal.
        const std::string marker = "Private temporary directory: ";
        const std::string log = Output();
        const auto at = log.rfind(marker);
        if (at == std::string::npos) {
            return {};
        }
        const auto begin = at + marker.size();
        std::string path = log.substr(begin, log.find('\n', begin) - begin);
        return path.empty() || path.back() != '/' ? path : path.substr(0, path.size() - 1);
    }

    kesto::testing::TempDir workingDirectory;
};

TEST_F(KorvanAppSecondStartTest, ASecondStartOnTheSameDirectoryIsRefusedAndACrashedRunIsCleanedUp)
{
    StartIn(workingDirectory.Path());
    ASSERT_TRUE(WaitForLog("Korvan App startup finished")) << Log();

    // The second start, as a second desktop run would make it.
    const pid_t second = Spawn(workingDirectory.Path(), "second.txt");
    ASSERT_GT(second, 0);
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(second, &status, WNOHANG) == second; }, kProgramPatience));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string refusal = ReadText(output / "second.txt");
    EXPECT_NE(refusal.find("the configuration directory " + config.Path().string() + " is in use by process " +
                           std::to_string(pid)),
              std::string::npos)
        << refusal;
    // The first one goes on, alone in its files.
    EXPECT_FALSE(HasEnded());
    EXPECT_EQ(Log().find("Korvan App startup finished"), Log().rfind("Korvan App startup finished"));

    // A run that dies leaves its lock with the kernel and its work files
    // behind; the next start takes the directory and removes them.
    const std::string work = WorkingDirectory();
    ASSERT_FALSE(work.empty()) << Log();
    std::filesystem::create_directories(work + "/web-export-Xy12Zw");
    std::ofstream(work + "/web-export-Xy12Zw/audit-trail.xml") << "<AuditTrail>plain text</AuditTrail>";
    kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));
    StartIn(workingDirectory.Path());
    ASSERT_TRUE(WaitForLog("Korvan App startup finished", 2)) << Log();
    EXPECT_EQ(WorkingDirectory(), work);
    EXPECT_FALSE(std::filesystem::exists(work + "/web-export-Xy12Zw"));
    EXPECT_NE(Output().find("files an earlier run left in " + work), std::string::npos) << Output();
}

// A configuration directory named through a link is the directory itself:
// locked, written and holding the trail, so a start under its real name is
// refused while the first runs.
TEST_F(KorvanAppSecondStartTest, AConfigurationDirectoryNamedThroughALinkIsLockedAndWrittenAsItself)
{
    const std::filesystem::path link = workingDirectory.Path() / "config-link";
    std::filesystem::create_directory_symlink(config.Path(), link);
    configName = link.string();
    StartIn(workingDirectory.Path());
    ASSERT_TRUE(WaitForLog("Korvan App startup finished")) << Output();
    EXPECT_TRUE(std::filesystem::is_regular_file(config.Path() / "korvan-report.sqlite"));
    EXPECT_EQ(Log().find("No writable configuration directory"), std::string::npos) << Log();

    configName.clear();
    const pid_t second = Spawn(workingDirectory.Path(), "second.txt");
    ASSERT_GT(second, 0);
    int status = 0;
    const bool refused = WaitFor([&] { return waitpid(second, &status, WNOHANG) == second; }, kProgramPatience);
    if (!refused) {
        // Running beside the first: it must not outlive the test.
        kill(second, SIGKILL);
        waitpid(second, &status, 0);
    }
    ASSERT_TRUE(refused);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadText(output / "second.txt").find("is in use by process " + std::to_string(pid)), std::string::npos);
    EXPECT_FALSE(HasEnded());
}

// A desktop stays a desktop whatever its configuration file holds: a file cut
// short stops the start before anything runs, and a file that parses but asks
// for the real commands still has them recorded, never run.
class DesktopConfigurationTest : public korvan::testing::ProgramUnderTest<::testing::Test> {
protected:
    kesto::testing::TempDir workingDirectory;
};

TEST_F(DesktopConfigurationTest, DamagedFileStopsTheStartNamingFileAndLine)
{
    const fs::path file = config.Path() / "korvan-app-config.json";
    const std::string shipped = ReadText(file);
    ASSERT_GT(shipped.size(), 300U);
    config.WriteFile("korvan-app-config.json", shipped.substr(0, 300));
    const auto lineOfCut = 1 + std::count(shipped.begin(), shipped.begin() + 300, '\n');

    StartIn(workingDirectory.Path());
    ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience)) << Output();
    ASSERT_TRUE(WIFEXITED(endStatus)) << "status " << endStatus;
    EXPECT_EQ(1, WEXITSTATUS(endStatus));
    const std::string printed = Output();
    EXPECT_NE(printed.find("korvan-app-config.json cannot be used: " + file.string() + ": not valid JSON at line " +
                           std::to_string(lineOfCut) + ", column "),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("using default values"), std::string::npos) << printed;
    // Stopped before the window: no log file, no record, nothing run.
    EXPECT_FALSE(fs::exists(config.Path() / "korvan-app.log"));
    EXPECT_FALSE(fs::exists(config.Path() / "system-commands.log"));
    EXPECT_TRUE(stubs.CommandLines().empty());
}

TEST_F(DesktopConfigurationTest, FileAskingForRealCommandsIsStillRecorded)
{
    Json::Value document;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "korvan-app-config.json"), document));
    document["SystemCommands"] = Json::Value(Json::objectValue);
    document["SystemCommands"]["Simulate"] = false;
    config.WriteFile("korvan-app-config.json", Json::writeString(Json::StreamWriterBuilder(), document));

    StartIn(workingDirectory.Path());
    ASSERT_TRUE(WaitFor([this] { return Log().find("Korvan App startup finished") != std::string::npos; },
                        kProgramPatience))
        << Log() << Output();
    ASSERT_EQ(0, kill(pid, SIGTERM));
    ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));

    for (const auto& line : stubs.CommandLines()) {
        EXPECT_EQ(line.find("sudo"), std::string::npos) << line;
    }
    EXPECT_NE(ReadText(config.Path() / "system-commands.log").find("run: 'sudo' '-n' '/usr/sbin/iptables' '-F' 'UPDATE'"),
              std::string::npos);
}

// The shipped files agree with each other: the slot the simulated head is
// calibrated for is the calibration point a remote start names by its lid, so
// a run can be started over REST on a desktop run without any file edited.
TEST_F(DesktopConfigurationTest, TheShippedCalibrationPointTakesARemoteStartForItsLid)
{
    Json::Value document;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "korvan-app-config.json"), document));
    document["WebServer"]["RestApiPort"] = 0;  // a free port, named in the log
    config.WriteFile("korvan-app-config.json", Json::writeString(Json::StreamWriterBuilder(), document));
    // Without a plate to scan first the instrument takes a start from afar.
    Json::Value settings;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "instrument-settings.json"), settings));
    settings["Settings"]["BarcodeScanNutrientPlate"] = false;
    config.WriteFile("instrument-settings.json", Json::writeString(Json::StreamWriterBuilder(), settings));

    StartIn(workingDirectory.Path());
    const std::string created = "Web server created on port ";
    int port = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = Log();
            const auto at = log.find(created);
            if (at == std::string::npos || log.find("Korvan App startup finished") == std::string::npos) {
                return false;
            }
            port = std::atoi(log.c_str() + at + created.size());
            return true;
        },
        kProgramPatience))
        << Log() << Output();
    ASSERT_GT(port, 0);
    // The head's checks after the start-up, which read its certificates: only
    // then does the instrument take a run (or a web login).
    ASSERT_TRUE(WaitFor(
        [&] {
            return GetFromLoopback(port, "/api/user-manager/login-ready-state").find("\"loginReadyState\":1") !=
                       std::string::npos &&
                   GetFromLoopback(port, "/api/device-state").find("\r\n\r\nready") != std::string::npos;
        },
        kProgramPatience))
        << GetFromLoopback(port, "/api/user-manager/login-ready-state") << GetFromLoopback(port, "/api/device-state");

    // "%2B" is an escaped plus, which a lid takes as a blank: "lid 1".
    const std::string answer = GetFromLoopback(port, "/api/sampling/start?delay=0&volume=50&lid=lid%2B1&flow_rate=100");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0U) << answer;
    EXPECT_NE(answer.find("\r\n\r\nSampling started"), std::string::npos) << answer;
}

// Requests, refusals and a start without a display end at once, touch no file
// and need no X server.
TEST(KorvanAppHelpTest, HelpRefusalsAndAMissingDisplayEndAtOnce)
{
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string(*variable).rfind("DISPLAY=", 0) != 0) {
            environment.emplace_back(*variable);
        }
    }
    // The terminal then shows the scratch directory's line too, had one been made.
    environment.emplace_back("KORVAN_LOG_VERBOSE=1");
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string printedStart;  // on the standard output
        std::string complaint;     // on the standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: ", ""},
        {{"--bogus"}, 2, "", "korvan-app: unknown option or missing value: --bogus\n\nUsage: "},
        {{"-d", "/tmp", "-dl"}, 2, "", "korvan-app: unknown option or missing value: -dl\n\nUsage: "},
        {{}, 1, "", ""},
    };
    for (const auto& request : cases) {
        kesto::testing::TempDir output;
        std::string binary = KORVAN_APP_BINARY;
        std::vector<std::string> arguments = request.arguments;
        std::vector<char*> argv{binary.data()};
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string outputFile = output / "out.txt";
        const std::string errorFile = output / "err.txt";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addchdir_np(&actions, output.Path().c_str());
        pid_t pid = -1;
        ASSERT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()));
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        const std::string label = arguments.empty() ? "(no display)" : arguments.front();
        ASSERT_TRUE(WIFEXITED(status)) << label;
        EXPECT_EQ(request.status, WEXITSTATUS(status)) << label;
        const std::string printed = ReadText(output.Path() / "out.txt");
        const std::string complained = ReadText(output.Path() / "err.txt");
        if (!request.printedStart.empty()) {
            EXPECT_EQ(0U, printed.rfind(request.printedStart, 0)) << label << printed;
        }
        if (!request.complaint.empty()) {
            EXPECT_EQ(0U, complained.rfind(request.complaint, 0)) << label << complained;
            EXPECT_TRUE(printed.empty()) << label << printed;
        }
        if (arguments.empty()) {
            EXPECT_NE(printed.find("No display"), std::string::npos) << printed;
            // Ended before the scratch directory was made: its line never came.
            EXPECT_EQ(printed.find("Private temporary directory"), std::string::npos) << printed;
        }
        EXPECT_EQ(Names(output.Path()), (std::set<std::string>{"err.txt", "out.txt"})) << label;
    }
}

// The start-up road of the desktop run, followed through the program's log,
// its audit trail (read and prepared with sqlite3) and pictures of the display.
class StartupRoadTest : public KorvanAppTest {
protected:

    void SetUp() override
    {
        KorvanAppTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        static const bool displayOpened = [] {
            gdk_init(nullptr, nullptr);
            return true;
        }();
        (void)displayOpened;
    }

    std::string Database() const { return (config.Path() / "korvan-report.sqlite").string(); }

    // The audit database as the program's own trail code makes it at a first
    // start, without a start of the program for it.
    void MakeTrail() const
    {
        korvan::report::ReportStore store(Database());
        ASSERT_TRUE(store.OpenTrail());
    }

    // Runs one statement on the audit database with the sqlite3 program and returns what it prints.
    std::string Sqlite(const std::string& statement) const
    {
        const std::string command = "sqlite3 '" + Database() + "' \"" + statement + "\"";
        std::string printed;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
                printed += buffer;
            }
            EXPECT_EQ(pclose(pipe), 0) << command;
        }
        while (!printed.empty() && printed.back() == '\n') {
            printed.pop_back();
        }
        return printed;
    }
    // Replaces the audit trail by rows dated from `first` on, one second apart.
    void MakeRows(long rows, long long first)
    {
        Sqlite("DELETE FROM parameters; DELETE FROM audittrail;");
        if (rows > 0) {
            Sqlite("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(rows - 1) +
                   ") INSERT INTO audittrail (datetime, category, user_type, user_first, user_last, unique_name, "
                   "message, param_type) SELECT " +
                   std::to_string(first) + " + i, 5, 0, '', '', '', 'earlier entry', 32 FROM n;");
        }
        ASSERT_EQ(Sqlite("SELECT COUNT(*) FROM audittrail;"), std::to_string(rows));
        // The program would take a trail that ends below its last entry for
        // a damaged one: the replaced trail starts without that record.
        fs::remove(config.Path() / "korvan-report.sqlite.watermark");
    }
    void SetSealedTimeout(int seconds)
    {
        const fs::path file = config.Path() / "korvan-app-config.json";
        std::string text = ReadText(file);
        text.insert(text.find('{') + 1, "\n  \"SealedTimeout\": " + std::to_string(seconds) + ",");
        config.WriteFile("korvan-app-config.json", text);
    }

    void Restart()
    {
        fs::remove(config.Path() / "korvan-app.log");
        Start();
    }
    void Stop()
    {
        kill(pid, SIGTERM);
        EXPECT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));
    }
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = kProgramPatience) const
    {
        return WaitFor([&] { return Log().find(text) != std::string::npos; }, limit);
    }
    // The state names of the log's "Changing state: " lines, in order, each once in a row.
    std::vector<std::string> StatesEntered() const
    {
        static const std::regex change(R"(Changing state: (?:Entering first state (\w+)|\w+ -> (\w+)))");
        std::vector<std::string> states;
        const std::string log = Log();
        for (std::sregex_iterator it(log.begin(), log.end(), change), end; it != end; ++it) {
            const std::string state = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
            if (states.empty() || states.back() != state) {
                states.push_back(state);
            }
        }
        return states;
    }
    // The first audit-trail count the flash warning logged.
    long FirstEntryCount() const
    {
        std::smatch match;
        const std::string log = Log();
        static const std::regex count(R"(Audit Trail Entry Count: (\d+))");
        return std::regex_search(log, match, count) ? std::stol(match[1].str()) : -1;
    }
    // A picture of the whole display in the build's screenshot directory.
    void Screenshot(const std::string& name) const
    {
        // The screen is drawn on the program's next main-loop turns.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, 320, 240);
        ASSERT_NE(picture, nullptr);
        const fs::path directory = fs::path(KORVAN_UI_RESOURCE_DIR).parent_path() / "screenshots";
        fs::create_directories(directory);
        EXPECT_TRUE(gdk_pixbuf_save(picture, (directory / (name + ".png")).c_str(), "png", nullptr, nullptr));
        g_object_unref(picture);
    }
    // The port the run that wrote the log last named.
    int Port() const
    {
        const std::string created = "Web server created on port ";
        const std::string log = Log();
        const auto at = log.rfind(created);
        return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + created.size());
    }
    // The log's ERROR lines, for a failure's message.
    std::string ErrorLines() const
    {
        std::istringstream lines(Log());
        std::string errors;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" ERROR ") != std::string::npos) {
                errors += line + "\n";
            }
        }
        return errors;
    }
    // A site (sa, ua1, ua2) founded over the web on a port of the system's
    // choosing, and what the client does then (arguments, when given); the
    // program is stopped again.
    void MakeSite(const std::string& then = {})
    {
        Json::Value document;
        ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "korvan-app-config.json"), document));
        document["WebServer"]["RestApiPort"] = 0;
        config.WriteFile("korvan-app-config.json", Json::writeString(Json::StreamWriterBuilder(), document));
        setenv("KORVAN_PASSWORD_SA", "Site-Admin-2026!", 1);
        setenv("KORVAN_PASSWORD_UA1", "User-Admin-One-2026!", 1);
        setenv("KORVAN_PASSWORD_UA2", "User-Admin-Two-2026!", 1);
        Start();
        ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
        ASSERT_EQ(Client("new-site sa ua1 ua2"), 0) << clientOutput_;
        if (!then.empty()) {
            ASSERT_EQ(Client(then), 0) << clientOutput_;
        }
        Stop();
    }
    // scripts/web_client.py with these arguments on the running program's
    // port; its exit status, and what it printed in clientOutput_.
    int Client(const std::string& arguments)
    {
        clientOutput_.clear();
        if (!WaitFor([this] { return Port() > 0; }, kProgramPatience)) {
            return -1;
        }
        const std::string command = "/usr/bin/python3 " KORVAN_SOURCE_DIR "/scripts/web_client.py -p " +
                                    std::to_string(Port()) + " " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return -1;
        }
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            clientOutput_ += buffer;
        }
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string clientOutput_;

    // A touch where the framed screens put their right-hand button.
    static void TouchRightButton()
    {
        EXPECT_EQ(std::system("xdotool mousemove 238 210 click 1"), 0);
    }
    // Each start begins a new log, so one request is all it can hold.
    bool TouchRestart() const
    {
        return korvan::testing::TouchRestartUntil(
            [this] { return Log().find("Restart requested") != std::string::npos; });
    }
};

TEST_F(StartupRoadTest, WarningsHeadChecksAndSealLeadToSamplingPreparation)
{
    // The first start follows the road with an empty trail and tells how many
    // entries a start writes before the flash check.
    MakeTrail();
    MakeRows(0, 0);
    Start();
    ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
    const std::vector<std::string> road = {"FlashWarning", "ClockWarning", "SimpleHeadChecks", "BreakSeal",
                                           "AppStart", "ScanNutrientPlate"};
    EXPECT_EQ(StatesEntered(), road);
    EXPECT_TRUE(WaitForLog("Head checks completed successfully, returning to last domain"));
    Screenshot("Road-SamplingPrepare");
    const long written = FirstEntryCount();
    ASSERT_GE(written, 0) << Log();
    Stop();

    // One entry short of the warning: no stop, no entry.
    MakeRows(74999 - written, 1'600'000'000);
    Restart();
    ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
    EXPECT_EQ(FirstEntryCount(), 74999);
    EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM audittrail WHERE message = '46148';"), "0");
    Stop();

    // At the warning: the memory screen with its warning layer and a warning entry; "Continue" goes on.
    MakeRows(75000 - written, 1'600'000'000);
    Restart();
    ASSERT_TRUE(WaitForLog("FlashMonitor::MemoryCheckResult::WARNING")) << Log();
    EXPECT_EQ(FirstEntryCount(), 75000);
    Screenshot("Road-MemoryScreen-warning");
    EXPECT_EQ(Sqlite("SELECT category FROM audittrail WHERE message = '46148';"), "1");
    TouchRightButton();
    EXPECT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
    Stop();
}

TEST_F(StartupRoadTest, LockedMemoryWithoutATouchSwitchesOffAndALostClockWarns)
{
    MakeTrail();
    SetSealedTimeout(2);
    MakeRows(100000, 1'600'000'000);
    Start();
    ASSERT_TRUE(WaitForLog("FlashMonitor::MemoryCheckResult::LOCK")) << Log();
    Screenshot("Road-MemoryScreen-lock");
    EXPECT_EQ(Sqlite("SELECT category FROM audittrail WHERE message = '46694';"), "1");
    // The inactivity timer looks every 10 s: power-off follows within about 12 s.
    EXPECT_TRUE(WaitForLog("of new domain: PowerOff")) << Log();
    Stop();

    // The newest entry dated a day ahead: the clock looks as if it had fallen back.
    MakeRows(1, static_cast<long long>(std::time(nullptr)) + 86400);
    Restart();
    ASSERT_TRUE(WaitForLog("System time not correct")) << Log();
    Screenshot("Road-ClockWarningScreen");
    EXPECT_EQ(Sqlite("SELECT category FROM audittrail WHERE message = '46053';"), "1");
    Stop();
}

// A record file damaged together with its backup stops the start at the error
// screen that names it; once the file is mended, RESTART starts the program
// again (the same process), which reads it and goes on. The file is the one
// placed as shipped, which a first start takes as it is.
TEST_F(StartupRoadTest, ADamagedRecordFileIsNamedAndRestartTakesItOnceMended)
{
    const std::string name = "instrument-components.json";
    const std::string good = ReadText(config.Path() / name);
    ASSERT_GT(good.size(), 10U);
    config.WriteFile(name, good.substr(0, good.size() / 2));
    config.WriteFile(name + ".-1", good.substr(0, good.size() / 2));

    Restart();
    ASSERT_TRUE(WaitForLog("Damaged with its backup: " + name)) << Log();
    ASSERT_TRUE(WaitForLog("Changing state: Entering first state Error")) << Log();
    Screenshot("Road-DamagedFile");
    // The failed load's row and the error's own.
    EXPECT_EQ(Sqlite("SELECT COUNT(*) FROM audittrail a JOIN parameters p ON p.audittrail_id = a.id "
                     "WHERE a.message = '-35193' AND p.parameter = '" + name + "';"),
              "2");

    config.WriteFile(name, good);
    ASSERT_TRUE(TouchRestart()) << Log();
    ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
    EXPECT_TRUE(WaitForLog("The program starts again: every file is read anew")) << Log();
    EXPECT_FALSE(HasEnded()) << "the same process runs on";
    Stop();
    EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << endStatus;
}

// With a site, the settings file and its validation twin damaged with their
// backups stop the start; a system administrator restores a settings backup
// from the web while the error screen is up, and RESTART goes on with the
// backup's settings, both files mended. No shell: the files are touched only
// to damage them. (The restore's own tests take each file damaged alone; here
// one start with a site serves both.)
TEST_F(StartupRoadTest, WithASiteADamagedSettingsFileIsRestoredFromTheWebAndRestartTakesIt)
{
    if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the web client needs python3-nacl";
    }
    Json::Value document;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "korvan-app-config.json"), document));
    document["WebServer"]["RestApiPort"] = 0;  // a free port each start, named in the log
    config.WriteFile("korvan-app-config.json", Json::writeString(Json::StreamWriterBuilder(), document));
    Json::Value settings;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "instrument-settings.json"), settings));
    settings["Settings"]["InstrumentLabel"] = "Cleanroom 5";
    config.WriteFile("instrument-settings.json", Json::writeString(Json::StreamWriterBuilder(), settings));
    setenv("KORVAN_PASSWORD_SA", "Site-Admin-2026!", 1);
    setenv("KORVAN_PASSWORD_UA1", "User-Admin-One-2026!", 1);
    setenv("KORVAN_PASSWORD_UA2", "User-Admin-Two-2026!", 1);
    const std::string backup = (output.Path() / "settings-backup.zip").string();

    Start();
    ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
    ASSERT_EQ(Client("new-site sa ua1 ua2"), 0) << clientOutput_;
    ASSERT_EQ(Client("-u sa get /api/archiver/backup " + backup), 0) << clientOutput_;
    Stop();

    // The validation twin need not be there yet: a file of that name is read
    // at the start all the same.
    const std::vector<std::string> names = {"instrument-settings.json", "instrument-settings-validation.json"};
    ASSERT_TRUE(fs::exists(config.Path() / names[0]));
    for (const auto& name : names) {
        config.WriteFile(name, "[]");
        config.WriteFile(name + ".-1", "");
    }
    Restart();
    ASSERT_TRUE(WaitForLog("Changing state: Entering first state Error")) << Log();
    const std::string log = Log();
    const auto damaged = log.find("Damaged with its backup: ");
    ASSERT_NE(damaged, std::string::npos) << log;
    const std::string named = log.substr(damaged, log.find('\n', damaged) - damaged);
    for (const auto& name : names) {
        EXPECT_NE(named.find(name), std::string::npos) << named;
    }
    // The way back, over the web alone.
    ASSERT_EQ(Client("-u sa restore " + backup), 0) << clientOutput_ << Log();
    ASSERT_TRUE(TouchRestart()) << Log();
    ASSERT_TRUE(WaitForLog("The program starts again: every file is read anew")) << Log();
    ASSERT_TRUE(WaitForLog("Changing state: Entering first state FlashWarning")) << Log();
    ASSERT_TRUE(WaitFor(
        [&] {
            return GetFromLoopback(Port(), "/api/settings/read/InstrumentLabel").find("Cleanroom 5") !=
                   std::string::npos;
        },
        kProgramPatience))
        << GetFromLoopback(Port(), "/api/settings/read/InstrumentLabel") << Log();
    // The approved values could not be read: the backup's stand in for them.
    EXPECT_NE(GetFromLoopback(Port(), "/api/settings/original/read/InstrumentLabel").find("Cleanroom 5"),
              std::string::npos);
    EXPECT_EQ(Log().find("Damaged with its backup: ", Log().find("The program starts again")), std::string::npos);
    EXPECT_FALSE(HasEnded()) << "the same process runs on";
    Stop();
    EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << endStatus;
}

// The way back over a damaged values file alone, on a site started from the
// desktop configuration (its values file placed without a validation twin,
// its delays, volumes and calibration slots set away from the shipped
// values): what waits afterwards is what the backup changes, the change that
// waited when it was taken, and none of the configuration's values nobody
// changed; the client lists it.
TEST_F(StartupRoadTest, TheWayBackOverADamagedValuesFileLeavesWaitingOnlyWhatTheBackupChanges)
{
    if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the web client needs python3-nacl";
    }
    ASSERT_NO_FATAL_FAILURE(MakeSite());
    const std::string backup = (output.Path() / "settings-backup.zip").string();
    Restart();
    ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
    // A change approved, one that waits, then the backup.
    const std::vector<std::string> commands{"post /api/settings/write/OperatorAccess 1", "approve OperatorAccess",
                                            "post /api/settings/write/DisplayBrightness 0.3",
                                            "get /api/archiver/backup " + backup};
    for (const std::string& command : commands) {
        ASSERT_EQ(Client("-u sa " + command), 0) << command << ": " << clientOutput_;
    }
    Stop();
    config.WriteFile("instrument-settings.json", "[]");
    config.WriteFile("instrument-settings.json.-1", "");

    Restart();
    ASSERT_TRUE(WaitForLog("Changing state: Entering first state Error")) << Log();
    ASSERT_EQ(Client("-u sa restore " + backup), 0) << clientOutput_ << Log();
    ASSERT_TRUE(TouchRestart()) << Log();
    ASSERT_TRUE(WaitForLog("The program starts again: every file is read anew")) << Log();
    ASSERT_TRUE(WaitForLog("Changing state: Entering first state FlashWarning")) << Log();
    // The web server of the new start comes up after its first screen.
    ASSERT_TRUE(WaitFor([this] { return Client("-u sa waiting") == 0; }, kProgramPatience)) << clientOutput_;
    std::vector<std::string> waiting;
    std::istringstream lines(clientOutput_);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(": approved ") != std::string::npos) {
            waiting.push_back(line.substr(0, line.find(':')));
        }
    }
    EXPECT_EQ(waiting, std::vector<std::string>{"DisplayBrightness"}) << clientOutput_;
    Stop();
}

// Ended while the audit trail's signed export is being written (a service
// stop, the instrument switched off): the exit waits for the export, or
// leaves it once its wait is over, and ends cleanly either way, with no
// sanitizer report, at the export's first moment and a little later.
TEST_F(StartupRoadTest, EndedDuringAnExportTheProgramExitsCleanly)
{
    if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0) {
        GTEST_SKIP() << "the web client needs python3-nacl";
    }
    ASSERT_NO_FATAL_FAILURE(MakeSite());
    // A trail whose export takes seconds.
    Sqlite("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) INSERT INTO "
           "audittrail SELECT NULL, 1700000000 + i, 5, 2, 'Olga', 'Admin', 'olga', 'Technical entry', 'S' FROM n;");

    const std::string archive = (output.Path() / "export.zip").string();
    for (const auto after : {std::chrono::milliseconds(0), std::chrono::milliseconds(500)}) {
        Restart();
        ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
        auto exporting = std::async(std::launch::async, [&] { return Client("-u sa export-audit " + archive); });
        ASSERT_TRUE(WaitForLog("Starting XML export...")) << clientOutput_ << Log();
        std::this_thread::sleep_for(after);
        kill(pid, SIGTERM);
        ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));
        exporting.wait();
        EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << "status " << endStatus;
        const std::string printed = Output();
        EXPECT_EQ(printed.find("Sanitizer"), std::string::npos) << korvan::testing::LastLines(printed, 40);
        EXPECT_EQ(printed.find("runtime error"), std::string::npos) << korvan::testing::LastLines(printed, 40);
        if (after.count() == 0) {
            // Asked at its first moment, the export was still under way at the exit.
            EXPECT_NE(Log().find("Running beside the main loop at the exit: web work 1"), std::string::npos)
                << Log();
        }
    }
}

// Ended while an archive's "zip" hangs (a memory stick that stopped
// answering, or a slow one): a stick backup from the screen, a REST settings
// backup, a user-list export and a service dump. The end asks the archive
// writer to end as it asks an export: its "zip" is killed and reaped, its
// unfinished archive goes, and the exit keeps its bound. A kill of the
// program ends the "zip" with it, and the next start leaves nothing of the
// archive behind.
TEST_F(StartupRoadTest, EndedWhileAZipHangsTheProgramEndsItAndLeavesNoArchive)
{
    if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import nacl' 2>/dev/null") != 0 ||
        std::system("command -v xdotool >/dev/null") != 0) {
        GTEST_SKIP() << "the web client needs python3-nacl, the screen xdotool";
    }
    setenv("KORVAN_PASSWORD_SVEN", "Service-Engineer-2026!", 1);
    const std::string token = (output.Path() / "sven.token").string();
    ASSERT_NO_FATAL_FAILURE(MakeSite("-u ua1 make-token sven Sven Service " + token));

    // The stand-in "zip", first on the program's PATH: it writes its number and sleeps.
    const fs::path standIn = output.Path() / "stand-in";
    fs::create_directories(standIn);
    const fs::path numbers = output.Path() / "zip-numbers";
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    const auto useZip = [&](const std::string& sleep) {
        std::ofstream script(standIn / "zip");
        script << "#!/bin/sh\necho $$ >> '" << numbers.string() << "'\nexec sleep " << sleep << "\n";
        script.close();
        fs::permissions(standIn / "zip", fs::perms::owner_all);
        setenv("PATH", (standIn.string() + ":" + path).c_str(), 1);
    };
    const fs::path stick = config.Path() / "media" / "stick";
    const std::string working =
        korvan::WorkingDirectoryFor(config.Path().string(), korvan::StandardDirectories{}.temporaryBase);
    // Whether a process of this number still runs (a zombie does not).
    const auto runs = [](pid_t number) {
        const std::string stat = ReadText("/proc/" + std::to_string(number) + "/stat");
        const auto state = stat.rfind(')');
        return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
    };
    // Archives and unfinished builds where the program writes them: the
    // stick, and its working directory (downloads, dumps).
    const auto archivesLeft = [&] {
        std::vector<std::string> left;
        for (const fs::path& place : {stick, fs::path(working)}) {
            std::error_code ignored;
            for (auto entry = fs::recursive_directory_iterator(place, ignored);
                 entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
                const std::string name = entry->path().filename().string();
                if (name.ends_with(".zip") || name.rfind(".korvan-partial-", 0) == 0) {
                    left.push_back(entry->path().string());
                }
            }
        }
        return left;
    };
    const std::map<std::string, std::function<void()>> works = {
        {"stick backup",
         [&] {
             // F12 plugs the simulated stick in; YES (bottom right) backs up.
             for (int attempt = 0; attempt < 20 && !fs::exists(numbers); ++attempt) {
                 if (Log().find("DumpDialog") == std::string::npos) {
                     EXPECT_EQ(std::system("xdotool mousemove 160 12 key F12"), 0);
                 } else {
                     TouchRightButton();
                 }
                 WaitFor([&] { return fs::exists(numbers); }, std::chrono::seconds(5));
             }
         }},
        {"REST backup", [&] { Client("-u sa get /api/archiver/backup " + (output.Path() / "backup.zip").string()); }},
        {"user-list export",
         [&] { Client("-u ua1 get /api/archiver/local-user-list " + (output.Path() / "users.zip").string()); }},
        {"service dump", [&] { Client("-t " + token + " get /api/archiver/servicedump/start"); }},
    };
    const struct {
        const char* work;
        const char* sleep;
        int signal;
    } cases[] = {
        {"stick backup", "30", SIGTERM},        {"REST backup", "infinity", SIGTERM},
        {"user-list export", "30", SIGTERM},   {"service dump", "infinity", SIGTERM},
        {"stick backup", "infinity", SIGTERM}, {"REST backup", "30", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.work) + ", zip sleeps " + c.sleep + ", signal " + std::to_string(c.signal));
        fs::remove(numbers);
        useZip(c.sleep);
        Restart();
        ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
        auto started = std::async(std::launch::async, works.at(c.work));
        // Its whole line: the file appears a moment before its number.
        const auto zipStarted = [&] { return ReadText(numbers).find('\n') != std::string::npos; };
        ASSERT_TRUE(WaitFor(zipStarted, kProgramPatience)) << clientOutput_ << Log();
        pid_t zip = 0;
        std::ifstream(numbers) >> zip;
        ASSERT_GT(zip, 0);
        const auto signalled = std::chrono::steady_clock::now();
        kill(pid, c.signal);
        ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));
        const auto took = std::chrono::steady_clock::now() - signalled;
        started.wait();
        setenv("PATH", path.c_str(), 1);
        EXPECT_TRUE(WaitFor([&] { return !runs(zip); }, std::chrono::seconds(60))) << "the zip runs on";
        if (c.signal == SIGTERM) {
            EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << "status " << endStatus;
            // Asked, the writer ended within the exit's bound, well before its zip would have.
            EXPECT_LT(took, std::chrono::seconds(30));
            EXPECT_EQ(Log().find("did not end within"), std::string::npos) << Log();
            EXPECT_NE(Log().find("archive writer 1"), std::string::npos) << Log();
            const std::string printed = Output();
            EXPECT_EQ(printed.find("Sanitizer"), std::string::npos) << korvan::testing::LastLines(printed, 40);
            EXPECT_EQ(printed.find("runtime error"), std::string::npos) << korvan::testing::LastLines(printed, 40);
            EXPECT_EQ(archivesLeft(), std::vector<std::string>{});
        }
    }

    // The next start is clean: nothing of the killed run's archive is left,
    // and a backup with the real zip works.
    Restart();
    ASSERT_TRUE(WaitForLog("of new domain: SamplingPrepare")) << Log();
    ASSERT_EQ(Client("-u sa get /api/archiver/backup " + (output.Path() / "backup.zip").string()), 0)
        << clientOutput_ << ErrorLines();
    EXPECT_EQ(ReadText(output.Path() / "backup.zip").rfind("PK", 0), 0U);
    EXPECT_EQ(archivesLeft(), std::vector<std::string>{});
    Stop();
    EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << endStatus;
}

// A run started over REST draws its whole volume and waits at the plate
// reminder (shown as shipped) for the plate; the program is stopped there, by
// a kill as a flat battery would, or by the service manager. The next start
// finds the run finished with its result and its rows, and tells nothing of
// it as interrupted.
class PlateReminderStopTest : public KorvanAppTest {
protected:
    // The REST port of the program started now, once it takes a run.
    int StartAndWaitUntilReady()
    {
        // The log goes on from the start before: this start's lines follow it.
        const std::size_t before = Log().size();
        Start();
        const std::string created = "Web server created on port ";
        int port = 0;
        EXPECT_TRUE(WaitFor(
            [&] {
                const std::string all = Log();
                const std::string log = all.size() > before ? all.substr(before) : std::string();
                const auto at = log.find(created);
                if (at == std::string::npos || log.find("Korvan App startup finished") == std::string::npos) {
                    return false;
                }
                port = std::atoi(log.c_str() + at + created.size());
                return true;
            },
            kProgramPatience))
            << Log() << Output();
        // The head's checks after the start-up, which read its certificates:
        // only then does the instrument take a run.
        EXPECT_TRUE(WaitFor(
            [&] {
                return port > 0 &&
                       GetFromLoopback(port, "/api/user-manager/login-ready-state").find("\"loginReadyState\":1") !=
                           std::string::npos &&
                       GetFromLoopback(port, "/api/device-state").find("\r\n\r\nready") != std::string::npos;
            },
            kProgramPatience))
            << GetFromLoopback(port, "/api/user-manager/login-ready-state") << GetFromLoopback(port, "/api/device-state");
        return port;
    }
};

TEST_P(PlateReminderStopTest, ARunStoppedAtThePlateReminderIsKeptFinished)
{
    Json::Value document;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "korvan-app-config.json"), document));
    document["WebServer"]["RestApiPort"] = 0;
    config.WriteFile("korvan-app-config.json", Json::writeString(Json::StreamWriterBuilder(), document));
    Json::Value settings;
    ASSERT_TRUE(kesto::ParseJsonText(ReadText(config.Path() / "instrument-settings.json"), settings));
    settings["Settings"]["BarcodeScanNutrientPlate"] = false;
    ASSERT_NE(settings["Settings"]["ShowReminderScreenRemovePetriDish"], Json::Value(false)) << "shown as shipped";
    config.WriteFile("instrument-settings.json", Json::writeString(Json::StreamWriterBuilder(), settings));

    const int port = StartAndWaitUntilReady();
    ASSERT_GT(port, 0);
    const std::string answer = GetFromLoopback(port, "/api/sampling/start?delay=0&volume=50&lid=lid%2B1&flow_rate=100");
    ASSERT_NE(answer.find("\r\n\r\nSampling started"), std::string::npos) << answer;
    ASSERT_TRUE(WaitFor(
        [this] {
            const std::string lines = Log() + Output();
            return lines.find("Finished sampling run recorded") != std::string::npos &&
                   lines.find("-> RemovePetriDish") != std::string::npos;
        },
        kProgramPatience))
        << korvan::testing::LastLines(Log(), 40);
    ASSERT_EQ(0, kill(pid, GetParam()));
    ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));

    // The next start shows the run as it finished.
    const int again = StartAndWaitUntilReady();
    ASSERT_GT(again, 0);
    const std::string last = GetFromLoopback(again, "/api/sampling/last-result");
    EXPECT_EQ(last.rfind("HTTP/1.1 200", 0), 0U) << last;
    EXPECT_EQ(last.find("interrupted"), std::string::npos) << last;
    ASSERT_EQ(0, kill(pid, SIGTERM));
    ASSERT_TRUE(WaitFor([this] { return HasEnded(); }, kProgramPatience));

    korvan::report::ReportStore trail((config.Path() / "korvan-report.sqlite").string());
    std::vector<korvan::SamplingSummary> runs;
    ASSERT_TRUE(trail.GetSamplings(runs, true, 0, 0));
    ASSERT_EQ(runs.size(), 1U);
    ASSERT_TRUE(runs.front().result);
    EXPECT_EQ(runs.front().result->GetResult(), korvan::SamplingResult::SUCCESS);
    EXPECT_FALSE(runs.front().interrupted);
    int started = 0;
    for (const auto& entry : trail.GetEntries()) {
        EXPECT_EQ(entry.message.find("interrupted"), std::string::npos) << entry.message << " " << entry.parameter;
        started += entry.message == "Start Sampling" ? 1 : 0;
    }
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(fs::exists(config.Path() / "sampling-run-in-progress.json"));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, PlateReminderStopTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGKILL ? std::string("SIGKILL") : std::string("SIGTERM");
                         });

INSTANTIATE_TEST_SUITE_P(TerminationSignals, KorvanAppTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

}  // namespace
