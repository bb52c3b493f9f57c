#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/ChildProcesses.h"
#include "kesto-utils/CommandRunner.h"
#include "kesto-utils/testing/TempDir.h"

using namespace std::chrono_literals;

namespace {

// Whether a process of this number still runs (a zombie, killed and waiting
// for its parent to take it, does not).
bool Runs(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto state = text.rfind(')');
    return state != std::string::npos && state + 2 < text.size() && text[state + 2] != 'Z';
}

// Polls until the predicate holds; generous, as it ends when it holds.
template <typename Predicate>
bool Eventually(Predicate predicate)
{
    for (int i = 0; i < 6000 && !predicate(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// A program that starts another and waits for it, writing both numbers
// first: what a work runs when it waits for a slow medium.
const char kTwoProcesses[] = "sleep 600 & echo $$ $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; wait";

// Ending a work's programs ends the program it waits for and what that
// started, at once; the run returns, reaped, and nothing later starts.
TEST(ChildProcessesTest, EndingAWorksProgramsKillsTheirGroupAndRefusesMore)
{
    kesto::testing::TempDir scratch;
    const std::string numbers = (scratch.Path() / "numbers").string();
    auto owner = std::make_shared<kesto::ChildProcesses>();
    auto run = std::async(std::launch::async, [owner, numbers] {
        const kesto::ChildProcesses::Scope scope(owner);
        kesto::CommandRunner runner;
        const auto first = runner.Run({"sh", "-c", kTwoProcesses, "sh", numbers}, std::nullopt);
        const auto later = runner.Run({"true"}, std::nullopt);
        return std::make_pair(first, later.has_value());
    });
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(numbers); }));
    pid_t shell = 0;
    pid_t sleeper = 0;
    std::ifstream(numbers) >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(Runs(sleeper));
    EXPECT_FALSE(owner->Ended());

    owner->End();
    ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
    const auto [first, laterStarted] = run.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(WIFSIGNALED(first->status) && WTERMSIG(first->status) == SIGKILL) << first->status;
    EXPECT_FALSE(laterStarted);
    EXPECT_FALSE(Runs(shell));
    // The program it started, no child of ours, is taken by whoever adopts it.
    EXPECT_TRUE(Eventually([&] { return !Runs(sleeper); }));
    EXPECT_TRUE(owner->Ended());
}

// Without an owner, and on another thread than the owner's, programs run as ever.
TEST(ChildProcessesTest, ProgramsOutsideTheScopeAreNotTouched)
{
    auto owner = std::make_shared<kesto::ChildProcesses>();
    owner->End();
    kesto::CommandRunner runner;
    const auto outside = runner.Run({"sh", "-c", "echo done"}, std::nullopt);
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(outside->status, 0);
    EXPECT_EQ(outside->output, "done\n");
    {
        const kesto::ChildProcesses::Scope scope(owner);
        EXPECT_EQ(kesto::ChildProcesses::Current(), owner.get());
        EXPECT_FALSE(runner.Run({"true"}, std::nullopt).has_value());
    }
    EXPECT_EQ(kesto::ChildProcesses::Current(), nullptr);
    EXPECT_TRUE(runner.Run({"true"}, std::nullopt).has_value());
}

}  // namespace
