/*
 * Exercises command running at three levels. Some tests start real programs and check statuses,
 * pipes, descriptors, signals and process lifetime; others put a stub sudo in the way and compare
 * the recorded command lines; the rest install a RecordingCommandRunner, or wrap one in a
 * PrivilegeRecordingRunner, to see which commands reach it. Statuses are raw wait statuses
 * throughout, with the exit code shifted left by 8 bits.
 */
#include "kesto-utils/SystemCommandHelper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/StubCommands.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

using testing::LogCapture;
using testing::StubCommands;

// Covers a value with both markers, a missing start marker, and a missing end marker. In the last
// case no newline follows, so the result runs on through the Bcast field to the end of the text.
TEST(SystemCommandHelperTest, GetTextBetweenCutsValuesOutOfCommandOutput)
{
    const std::string text = "inet addr:10.0.0.5  Bcast:10.0.0.255";
    EXPECT_EQ(SystemCommandHelper::GetTextBetween(text, "inet addr:", " "), "10.0.0.5");
    EXPECT_EQ(SystemCommandHelper::GetTextBetween(text, "HWaddr ", " "), "");
    EXPECT_EQ(SystemCommandHelper::GetTextBetween(text, "Bcast:", "\n"), "10.0.0.255");
    EXPECT_EQ(SystemCommandHelper::GetTextBetween(text, "inet addr:", "\n"), "10.0.0.5  Bcast:10.0.0.255");
}

TEST(SystemCommandHelperTest, ExecReturnsRawWaitStatusAndLogsFailures)
{
    LogCapture log;
    EXPECT_EQ(SystemCommandHelper::Exec("true"), 0);
    EXPECT_FALSE(log.Contains("Could not execute command"));
    // Exit code 1 appears as 1 << 8 = 256. The check that nothing was logged has to come before
    // this call, because the same capture sees both commands.
    EXPECT_EQ(SystemCommandHelper::Exec("exit 1"), 256);
    EXPECT_TRUE(log.Contains("Could not execute command (err=256): exit 1"));
}

TEST(SystemCommandHelperTest, ReadCommandOutputReturnsLongLinesWhole)
{
    // The format pads 7 with zeros to 300 characters, hence 299 zeros before it. A line that long
    // would not fit a 256-byte buffer in one piece.
    const auto output = SystemCommandHelper::ReadCommandOutput("printf '%0300d\\n' 7; echo second");
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(*output, std::string(299, '0') + "7\nsecond\n");
}

// A descriptor this program opened without close-on-exec (the log files are
// such) reaches no command it runs, by any of the three ways of running one.
TEST(SystemCommandHelperTest, ACommandInheritsNoDescriptorOfTheProgram)
{
    testing::TempDir dir;
    const int open = ::open((dir.Path() / "held").c_str(), O_WRONLY | O_CREAT, 0600);
    // Descriptors 0 to 2 are the standard streams, which a command has anyway, so the probe would
    // prove nothing with one of those.
    ASSERT_GE(open, 3);
    const std::string path = "/proc/self/fd/" + std::to_string(open);
    // /proc/self resolves in the process that looks it up, so the path asks about the command's
    // own descriptors. One of the two words is printed either way, which tells a closed descriptor
    // from a probe that did not run.
    const std::string probe = "test -e " + path + " && echo inherited || echo closed";
    const auto run = SystemCommandHelper::Run({"sh", "-c", probe});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->output, "closed\n");
    EXPECT_EQ(SystemCommandHelper::ReadCommandOutput(probe).value_or(""), "closed\n");
    EXPECT_EQ(SystemCommandHelper::Exec("test ! -e " + path), 0);
    // The program itself still holds it.
    EXPECT_EQ(::write(open, "x", 1), 1);
    ::close(open);
}

TEST(SystemCommandHelperTest, RunPassesArgumentsWithoutAShell)
{
    // printf writes this text back as it received it. Through a shell, the semicolon would end the
    // command and the $(id) and backquoted parts would be replaced by output.
    const std::string hostile = "a; touch /tmp/korvan-must-not-exist $(id) `id` 'q\" \n";
    const auto result = SystemCommandHelper::Run({"printf", "%s|%s", hostile, ""});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->output, hostile + "|");
}

TEST(SystemCommandHelperTest, RunFeedsStandardInputAndReportsStatus)
{
    // More than a pipe buffer each way, so feeding and reading must interleave.
    const std::string input(300000, 'x');
    const auto echoed = SystemCommandHelper::Run({"cat"}, input);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->output, input);

    const auto failed = SystemCommandHelper::Run({"sh", "-c", "exit 3"});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, 3 << 8);

    // A program that stops reading early must not take this process down.
    const auto early = SystemCommandHelper::Run({"head", "-c", "1"}, input);
    // head exits after one byte while most of the input is still unsent. Writing on to the closed
    // pipe raises SIGPIPE, whose default action would end the test process.
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->output, "x");
}

// An unknown program and an empty argument list both give no value instead of a status. ExecArgs
// turns that into -1, and the logged line shows the arguments joined with spaces.
TEST(SystemCommandHelperTest, RunOfAMissingProgramGivesNoValue)
{
    LogCapture log;
    EXPECT_FALSE(SystemCommandHelper::Run({"korvan-no-such-program"}).has_value());
    EXPECT_FALSE(SystemCommandHelper::Run({}).has_value());
    EXPECT_EQ(SystemCommandHelper::ExecArgs({"korvan-no-such-program", "x"}), -1);
    EXPECT_TRUE(log.Contains("Could not start command: korvan-no-such-program x"));
}

TEST(SystemCommandHelperTest, ACommandDiesWithTheProgramThatRanIt)
{
    // A program killed while it waits for a command (an export's "zip") must
    // not leave the command running on its own.
    testing::TempDir dir;
    const std::string pidFile = dir / "pid";
    const pid_t program = fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // $$ is the shell's process id, and exec keeps it, so the file ends up naming the sleep
        // process. Writing to a second name and renaming it means that the polling loop cannot
        // read a half-written number.
        SystemCommandHelper::Run({"sh", "-c", "echo $$ > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                                                  " && exec sleep 600"});
        // Leaves the forked child at once; returning would carry on with the remaining tests in a
        // second process.
        _exit(0);
    }
    pid_t command = 0;
    // Waits up to 3000 times 10 ms, about 30 seconds, for the file to appear. A failed read resets
    // command to 0 so that the loop tries again.
    for (int i = 0; i < 3000 && command == 0; ++i) {
        std::ifstream in(pidFile);
        if (!(in >> command)) {
            command = 0;
            usleep(10000);
        }
    }
    // SIGKILL cannot be caught, so the program gets no chance to stop its command itself. The
    // assertion on the pid comes after the kill and the wait, so a failure there does not leave
    // the forked program behind.
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    ASSERT_GT(command, 0);
    // Gone, or a zombie waiting for whoever adopted it.
    const auto running = [command] {
        std::ifstream stat("/proc/" + std::to_string(command) + "/stat");
        std::string pid;
        std::string name;
        char state = 0;
        // The stat file starts with pid, name and state. If the process is gone the file cannot be
        // read, the extraction fails and the result is false.
        return static_cast<bool>(stat >> pid >> name >> state) && state != 'Z' && state != 'X';
    };
    for (int i = 0; i < 1000 && running(); ++i) {
        usleep(10000);
    }
    EXPECT_FALSE(running());
    // Ends the sleep if the expectation failed, so that it does not outlive the test by up to ten
    // minutes.
    if (running()) {
        kill(command, SIGKILL);
    }
}

// A command starts without a copy of the program's memory: after a fork every
// page the program then writes would fault once to be unshared, and a large
// program (an export's "zip" is started from one of a hundred megabytes) pays
// for each. A caught signal of the program is the default in the command, and
// no signal the program blocks stays blocked there.
TEST(SystemCommandHelperTest, ACommandStartsWithoutACopyOfTheProgramsMemory)
{
    constexpr std::size_t kPages = 8192;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // Small pages, so each write after a fork would fault on its own.
    madvise(mapped, kPages * page, MADV_NOHUGEPAGE);
    auto* bytes = static_cast<volatile char*>(mapped);
    // Touches each page once so that it has memory behind it; faults counted later then do not
    // come from first use.
    for (std::size_t i = 0; i < kPages; ++i) {
        bytes[i * page] = 1;
    }
    struct sigaction caught {};
    // Gives SIGUSR1 a handler and, below, blocks SIGUSR2, so that the command would have something
    // to show if either carried over. A blocked signal normally stays blocked across exec.
    caught.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &caught, &old), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t oldMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    const auto faults = [] {
        rusage usage{};
        // Counts faults of this thread alone, so activity in other threads does not blur the
        // measurement.
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    // grep prints the caught and blocked masks of its own process, which is the command being
    // examined.
    const auto result = SystemCommandHelper::Run({"grep", "-E", "^Sig(Cgt|Blk):", "/proc/self/status"});
    const long before = faults();
    for (std::size_t i = 0; i < kPages; ++i) {
        bytes[i * page] = 2;
    }
    const long after = faults();
    // Mask, handler and mapping are restored before the results are checked, because a failing
    // ASSERT leaves the test at once.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
    munmap(mapped, kPages * page);

    // Unsharing would cost about one fault per page, 8192 in all. The limit of 1024 leaves room
    // for unrelated faults.
    EXPECT_LT(after - before, static_cast<long>(kPages / 8));
    ASSERT_TRUE(result.has_value());
    // Neither SIGUSR1 (10) nor SIGUSR2 (12) caught or blocked: bits 0x200 and 0x800.
    std::istringstream lines(result->output);
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
        // The search starts at index 7, just after the "SigCgt:" or "SigBlk:" label. Signal n has
        // bit n - 1, so 10 and 12 give 0x200 and 0x800, together 0xa00.
        const unsigned long long mask = std::stoull(line.substr(line.find_first_of("0123456789abcdef", 7)), nullptr, 16);
        EXPECT_EQ(mask & 0xa00ULL, 0ULL) << line;
    }
    // Without this count, output with no lines would pass the loop unchecked.
    EXPECT_EQ(seen, 2);
}

TEST(SystemCommandHelperTest, ServicesStartThenEnableThroughSudo)
{
    StubCommands stubs;
    EXPECT_TRUE(SystemCommandHelper::EnableTimeSyncService());
    EXPECT_TRUE(SystemCommandHelper::DisableTimeSyncService());
    EXPECT_EQ(stubs.CommandLines(), (std::vector<std::string>{
                                        "sudo -n /bin/systemctl start systemd-timesyncd",
                                        "sudo -n /bin/systemctl enable systemd-timesyncd",
                                        "sudo -n /bin/systemctl stop systemd-timesyncd",
                                        "sudo -n /bin/systemctl disable systemd-timesyncd",
                                    }));
}

// The stub sudo exits with 1, so the status is 256 and the start command is the single line
// recorded; enable must not follow it.
TEST(SystemCommandHelperTest, FailingStartRunsNoEnable)
{
    StubCommands stubs;
    stubs.SetExitCode("sudo", 1);
    LogCapture log;
    EXPECT_FALSE(SystemCommandHelper::StartAndEnableService("systemd-timesyncd"));
    EXPECT_EQ(stubs.CommandLines(), std::vector<std::string>{"sudo -n /bin/systemctl start systemd-timesyncd"});
    EXPECT_TRUE(log.Contains("Could not execute command (err=256): sudo -n /bin/systemctl start systemd-timesyncd"));
}

TEST(SystemCommandHelperTest, StubSudoRunsTheRecordedCommandWhenAsked)
{
    StubCommands stubs;
    // With this variable set, the stub also runs what follows -n, so the exit code 4 and the
    // output come from the inner shell. The command is still recorded, without quotes around its
    // last argument.
    stubs.SetEnv("KORVAN_STUB_SUDO_EXEC", "1");
    const auto result = SystemCommandHelper::Run({"sudo", "-n", "sh", "-c", "echo ran; exit 4"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 4 << 8);
    EXPECT_EQ(result->output, "ran\n");
    EXPECT_EQ(stubs.CommandLines(), std::vector<std::string>{"sudo -n sh -c echo ran; exit 4"});
}

TEST(SystemCommandHelperTest, ServiceNamesThatAreNotPlainUnitNamesRunNothing)
{
    auto runner = std::make_shared<testing::RecordingCommandRunner>();
    testing::ScopedCommandRunner scoped(runner);
    // The names break the rules one by one: empty, leading dash, semicolon, space, and shell
    // substitution characters. They must be refused before the runner is asked, which is why its
    // command list stays empty.
    for (const std::string name : {"", "--now", "a;reboot", "a b", "x$(id)"}) {
        EXPECT_FALSE(SystemCommandHelper::StartAndEnableService(name)) << name;
        EXPECT_FALSE(SystemCommandHelper::StopAndDisableService(name)) << name;
    }
    EXPECT_TRUE(runner->Commands().empty());
    // A name with "@", "_" and "." is accepted, and the count of 2 stands for start and enable.
    EXPECT_TRUE(SystemCommandHelper::StartAndEnableService("wpa_supplicant@wlan0.service"));
    EXPECT_EQ(runner->Commands().size(), 2u);
}

TEST(SystemCommandHelperTest, InstalledRunnerSeesEveryCommandAndIsRemovedAfterwards)
{
    auto runner = std::make_shared<testing::RecordingCommandRunner>();
    runner->SetStatus("false-command", 512);
    // No output value plays the part of a command that could not be started, as opposed to one
    // that printed nothing.
    runner->SetOutput("unstartable", std::nullopt);
    {
        testing::ScopedCommandRunner scoped(runner);
        EXPECT_EQ(SystemCommandHelper::Exec("false-command"), 512);
        EXPECT_FALSE(SystemCommandHelper::ReadCommandOutput("unstartable").has_value());
        EXPECT_EQ(runner->Commands(), (std::vector<std::string>{"false-command", "unstartable"}));
    }
    // The scoped runner is gone here, so a real echo runs again.
    EXPECT_EQ(SystemCommandHelper::ReadCommandOutput("echo real"), "real\n");
}

TEST(PrivilegeRecordingRunnerTest, CommandsThroughSudoAreRecordedOthersRunAsBefore)
{
    // sudo counts when it stands as a word of its own, also after a path or a semicolon, but not
    // as part of "pseudo" or "sudoku".
    for (const auto& [text, privileged] : std::vector<std::pair<std::string, bool>>{
             {"sudo -n /sbin/hwclock --utc --systohc", true},
             {"sudo -n date -u --set='@0'", true},
             {"/usr/bin/sudo -n true", true},
             {"true && sudo reboot", true},
             {"x;sudo", true},
             {"sync", false},
             {"pseudo sudoku", false},
             {"timedatectl show", false},
         }) {
        EXPECT_EQ(PrivilegeRecordingRunner::IsPrivileged(text), privileged) << text;
    }

    testing::TempDir dir;
    auto others = std::make_shared<testing::RecordingCommandRunner>();
    others->SetOutput("timedatectl show", "Timezone=UTC\n");
    PrivilegeRecordingRunner runner(dir / "commands.log", others);

    EXPECT_EQ(runner.Shell("sudo -n /sbin/hwclock --utc --systohc"), 0);
    // A recorded command is not carried out: its output is empty, and in the calls around it the
    // status is 0.
    EXPECT_EQ(runner.ShellOutput("sudo -n cat /etc/shadow"), "");
    const auto run = runner.Run({"/usr/bin/sudo", "-n", "/usr/sbin/iptables", "-F", "it's"}, std::nullopt);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, 0);
    EXPECT_EQ(runner.Shell("sync"), 0);
    EXPECT_EQ(runner.ShellOutput("timedatectl show"), "Timezone=UTC\n");
    // Here "sudo" is an argument and not the program, so the call goes on to the other runner
    // together with its input.
    EXPECT_TRUE(runner.Run({"zip", "sudo"}, std::string("in")).has_value());

    // Argument lists are logged with each argument in single quotes, and a quote inside one
    // becomes '\'' so that the boundaries stay readable. Shell strings are logged as they are.
    EXPECT_EQ(dir.ReadFile("commands.log"),
              "shell: sudo -n /sbin/hwclock --utc --systohc\n"
              "shell: sudo -n cat /etc/shadow\n"
              "run: '/usr/bin/sudo' '-n' '/usr/sbin/iptables' '-F' 'it'\\''s'\n");
    EXPECT_EQ(others->Commands(), (std::vector<std::string>{"sync", "timedatectl show", "zip sudo"}));
    EXPECT_EQ(others->Inputs().back(), "in");
}

TEST(PrivilegeRecordingRunnerTest, ARecordedPowerCommandIsReportedOnceAfterItsLine)
{
    testing::TempDir dir;
    auto others = std::make_shared<testing::RecordingCommandRunner>();
    PrivilegeRecordingRunner runner(dir / "commands.log", others);
    std::vector<std::string> seen;
    runner.SetPowerCommandObserver([&](const std::string& name) {
        // Reads the log's size at the moment of the call, which shows whether the command's own
        // line was already written.
        seen.push_back(name + " after " + std::to_string(dir.ReadFile("commands.log").size()) + " bytes");
    });
    runner.Run({"/usr/bin/sudo", "-n", "/usr/sbin/iptables", "-F"}, std::nullopt);
    runner.Run({"/usr/bin/sudo", "/usr/sbin/shutdown", "-P", "now"}, std::nullopt);
    runner.Run({"/usr/bin/sudo", "reboot"}, std::nullopt);
    // Not through sudo: the real runner's, not simulated, so not reported.
    runner.Run({"/usr/sbin/shutdown", "-P", "now"}, std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"shutdown after 105 bytes", "reboot after 135 bytes"}));
    EXPECT_EQ(others->Commands(), (std::vector<std::string>{"/usr/sbin/shutdown -P now"}));
}

}  // namespace
}  // namespace kesto
