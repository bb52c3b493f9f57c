// Starts the built program the way the desktop run does and ends it with a
// signal, as the instrument's service manager would.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/testing/StubCommands.h"
#include "kesto-utils/testing/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::set<std::string> Names(const fs::path& directory)
{
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

std::string ReadText(const fs::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until the predicate holds or the time is up.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() >= end) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class KorvanAppTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (fs::exists("/mnt/config/korvan-app")) {
            GTEST_SKIP() << "this machine has the instrument's configuration directory";
        }
        ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "the test run provides an X server";
        // The shipped desktop configuration, as the run script copies it.
        for (const auto& name : Names(KORVAN_DESKTOP_CONFIG_DIR)) {
            if (name == "README.md") {
                continue;
            }
            const std::string text = ReadText(fs::path(KORVAN_DESKTOP_CONFIG_DIR) / name);
            ASSERT_FALSE(text.empty()) << name;
            const std::string placed = std::regex_replace(text, std::regex("@CONFIG_DIR@"), config.Path().string());
            config.WriteFile(name, std::regex_replace(placed, std::regex("@SERVICE_KEY@"), std::string(64, 'c')));
        }
    }

    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void Start()
    {
        const std::vector<std::string> arguments = {KORVAN_APP_BINARY,     "-d",  config.Path().string(),
                                                    "-dr",                 KORVAN_UI_RESOURCE_DIR,
                                                    "-dl",                 KORVAN_UI_LOCALE_DIR};
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string outputFile = output / "output.txt";
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // TRACE lines on the terminal as well: the test reads the refused paths there.
        setenv("KORVAN_LOG_VERBOSE", "1", 1);
        // Anything written relative to the working directory shows up here.
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.Path().c_str());
        const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        unsetenv("KORVAN_LOG_VERBOSE");
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(0, result) << KORVAN_APP_BINARY;
    }

    std::string Log() const { return ReadText(config.Path() / "korvan-app.log"); }
    // Standard output and error; they also hold what is logged before the log file is set up.
    std::string Output() const { return ReadText(output.Path() / "output.txt"); }

    // The program inherits PATH: its system commands reach recording stubs, never the machine.
    kesto::testing::StubCommands stubs;
    kesto::testing::TempDir config;
    kesto::testing::TempDir output;
    kesto::testing::TempDir workingDirectory;
    pid_t pid = -1;
};

TEST_P(KorvanAppTest, RunsUntilTheSignalThenExitsCleanlyLeavingFilesOnlyInItsDirectory)
{
    const std::set<std::string> tmpBefore = Names("/tmp");
    Start();
    ASSERT_TRUE(WaitFor([this] { return Log().find("Korvan App startup finished") != std::string::npos; },
                        std::chrono::seconds(60)))
        << Log();

    ASSERT_EQ(0, kill(pid, GetParam()));
    EXPECT_TRUE(WaitFor([this] { return Log().find("Exit.") != std::string::npos; }, std::chrono::seconds(1)))
        << Log();
    int status = 0;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10)));
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));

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
    const auto scratch = [](const std::string& name) {
        return name.size() == std::string("korvan-app.").size() + 6 && name.rfind("korvan-app.", 0) == 0;
    };
    for (const auto& name : Names("/tmp")) {
        if (tmpBefore.count(name) == 0 && !scratch(name)) {
            EXPECT_FALSE(name.rfind("korvan-app", 0) == 0 || created.count(name) != 0) << "/tmp/" << name;
        }
    }
    EXPECT_TRUE(Names(workingDirectory.Path()).empty());
    EXPECT_TRUE(created.count("korvan-app.log"));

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

TEST(KorvanAppHelpTest, HelpNeedsNoDisplayAndEndsAtOnce)
{
    kesto::testing::TempDir output;
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string(*variable).rfind("DISPLAY=", 0) != 0) {
            environment.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string binary = KORVAN_APP_BINARY;
    std::string help = "--help";
    char* argv[] = {binary.data(), help.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string outputFile = output / "help.txt";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, output.Path().c_str());
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string text = ReadText(output.Path() / "help.txt");
    EXPECT_EQ(0U, text.rfind("Usage: ", 0)) << text;
    EXPECT_EQ(Names(output.Path()), std::set<std::string>{"help.txt"}) << "no log or other file was made";
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, KorvanAppTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGTERM ? std::string("SIGTERM") : std::string("SIGINT");
                         });

}  // namespace
