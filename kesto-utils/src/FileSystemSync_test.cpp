#include <algorithm>
#include <fstream>
#include <string>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/FileSystemSync.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"

using namespace std::chrono_literals;

namespace {

class FileSystemSyncTest : public ::testing::Test {
protected:
    ~FileSystemSyncTest() override { kesto::testing::RunUntilIdle(); }

    long Syncs() const { return std::count(runner_->Commands().begin(), runner_->Commands().end(), "sync"); }
    // The sync runs off the loop; its result comes back through the loop.
    void WaitForEntries(std::size_t count)
    {
        ASSERT_TRUE(kesto::testing::RunUntil([&] { return reports_.Entries().size() >= count; },
                                             std::chrono::seconds(60)));
    }

    std::shared_ptr<kesto::testing::RecordingCommandRunner> runner_ =
        std::make_shared<kesto::testing::RecordingCommandRunner>();
    kesto::testing::ScopedCommandRunner scopedRunner_{runner_};
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    kesto::testing::RecordingReportWriter reports_;
    kesto::FileSystemSync sync_{&reports_, loop_};
};

TEST_F(FileSystemSyncTest, ABurstOfRequestsGivesOneSyncAfterTheFirstRequest)
{
    sync_.RequestSync();
    loop_->Advance(30s);
    sync_.RequestSync();
    loop_->Advance(30s);
    sync_.RequestSync();
    loop_->Advance(119s);
    EXPECT_EQ(Syncs(), 0);
    loop_->Advance(1s);
    WaitForEntries(1);
    EXPECT_EQ(Syncs(), 1);
    loop_->Advance(600s);
    EXPECT_EQ(Syncs(), 1);
    ASSERT_EQ(reports_.Entries().size(), 1u);
    EXPECT_EQ(reports_.Entries()[0].category, 5);
    EXPECT_EQ(reports_.Entries()[0].message, "Synchronized the files to disk");

    // The next request starts a new burst.
    sync_.RequestSync();
    loop_->Advance(180s);
    WaitForEntries(2);
    EXPECT_EQ(Syncs(), 2);
}

TEST_F(FileSystemSyncTest, AForcedSyncLeavesTheArmedTimeoutWithNothingToDo)
{
    sync_.RequestSync();
    loop_->Advance(60s);
    sync_.ForceSync();
    WaitForEntries(1);
    EXPECT_EQ(Syncs(), 1);
    loop_->Advance(600s);
    EXPECT_EQ(Syncs(), 1);
}

TEST_F(FileSystemSyncTest, AFailedSyncIsLoggedReportedAndPassedToTheCallback)
{
    runner_->SetStatus("sync", 256);
    std::vector<kesto::ErrorCode> errors;
    sync_.SetErrorCallback([&errors](kesto::ErrorCode code) { errors.push_back(code); });
    kesto::testing::LogCapture log;
    sync_.RequestSync();
    loop_->Advance(180s);
    WaitForEntries(1);
    EXPECT_TRUE(log.Contains("Unable to sync file systems"));
    ASSERT_EQ(reports_.EntriesWithCode(-93755).size(), 1u);
    EXPECT_EQ(reports_.Entries().size(), 1u);
    EXPECT_EQ(errors, std::vector<kesto::ErrorCode>{kesto::FileSystemSync::kErrorSyncFailed});
}

// A runner whose "sync" takes as long as the test wants.
class SlowSyncRunner : public kesto::testing::RecordingCommandRunner {
public:
    std::optional<kesto::ProgramResult> Run(const std::vector<std::string>& /*argv*/,
                                            const std::optional<std::string>& /*input*/) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (std::this_thread::get_id() == loopThread_) {
            // Run on the loop: it would stop the loop for as long as it takes.
            ranOnTheLoop_ = true;
            return kesto::ProgramResult{};
        }
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        ++finished_;
        changed_.notify_all();
        return kesto::ProgramResult{status, {}};
    }
    void WaitUntilStarted(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= count; });
    }
    void WaitUntilFinished(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ >= count; });
    }
    void Release()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    bool RanOnTheLoop()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ranOnTheLoop_;
    }

    // What "sync" returns once released.
    int status = 0;

private:
    const std::thread::id loopThread_ = std::this_thread::get_id();
    bool ranOnTheLoop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int finished_ = 0;
    bool released_ = false;
};

// The loop keeps turning while "sync" runs; a sync asked for meanwhile
// follows the one under way, and each reports once it is done.
TEST(FileSystemSyncOffLoopTest, TheLoopTurnsWhileTheSyncRuns)
{
    auto runner = std::make_shared<SlowSyncRunner>();
    kesto::testing::ScopedCommandRunner scoped(runner);
    auto loop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    kesto::testing::RecordingReportWriter reports;
    {
        kesto::FileSystemSync sync(&reports, loop);
        sync.ForceSync();
        ASSERT_FALSE(runner->RanOnTheLoop());
        runner->WaitUntilStarted(1);
        int turns = 0;
        const auto ticking = loop->CreateTimerTask([&turns] { return ++turns < 3; }, std::chrono::milliseconds(1000));
        loop->Advance(3s);
        EXPECT_EQ(turns, 3);
        sync.ForceSync();
        kesto::testing::RunUntilIdle();
        EXPECT_TRUE(reports.Entries().empty());
        runner->Release();
        ASSERT_TRUE(kesto::testing::RunUntil([&] { return reports.Entries().size() == 2; }, std::chrono::seconds(60)));
        runner->WaitUntilStarted(2);
    }
    EXPECT_EQ(reports.Entries()[1].message, "Synchronized the files to disk");
}

// A sync that does not come back (a dead memory stick) holds the end of the
// object, and with it the power-off, only for the exit wait; the log says the
// sync was left running. It reports nothing when it ends later.
TEST(FileSystemSyncOffLoopTest, TheEndWaitsForAHangingSyncOnlyForTheExitWait)
{
    auto runner = std::make_shared<SlowSyncRunner>();
    kesto::testing::ScopedCommandRunner scoped(runner);
    auto loop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    kesto::testing::RecordingReportWriter reports;
    kesto::testing::LogCapture log;
    auto sync = std::make_unique<kesto::FileSystemSync>(&reports, loop);
    sync->SetExitWait(std::chrono::milliseconds(10));
    sync->ForceSync();
    runner->WaitUntilStarted(1);
    auto ending = std::async(std::launch::async, [&sync] { sync.reset(); });
    const bool ended = ending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    runner->Release();
    ending.wait();
    EXPECT_TRUE(ended) << "the end waited for the sync as long as it took";
    EXPECT_TRUE(log.Contains("sync did not end within 10 ms: it is left running and the exit goes on"));
    runner->WaitUntilFinished(1);
    kesto::testing::RunUntilIdle();
    EXPECT_TRUE(reports.Entries().empty());
}

// The threads of this process, as the kernel counts them.
int ThreadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// A sync left running at the end that fails only afterwards touches nothing
// the program's teardown destroys (the logger above all): its thread says
// nothing and the outcome is nobody's. Twenty ends, each with a sync that
// fails just after the exit wait.
TEST(FileSystemSyncOffLoopTest, ASyncThatFailsAfterTheExitWaitSaysNothing)
{
    auto loop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    int silent = 0;
    for (int round = 0; round < 20; ++round) {
        auto runner = std::make_shared<SlowSyncRunner>();
        runner->status = 256;
        kesto::testing::ScopedCommandRunner scoped(runner);
        const int threads = ThreadCount();
        kesto::testing::LogCapture log;
        {
            kesto::testing::RecordingReportWriter reports;
            kesto::FileSystemSync sync(&reports, loop);
            sync.SetExitWait(std::chrono::milliseconds(1));
            sync.ForceSync();
            runner->WaitUntilStarted(1);
        }
        ASSERT_TRUE(log.Contains("it is left running and the exit goes on"));
        log.Clear();
        runner->Release();
        runner->WaitUntilFinished(1);
        ASSERT_TRUE(kesto::testing::RunUntil([&] { return ThreadCount() <= threads; }, std::chrono::seconds(60)));
        EXPECT_FALSE(log.Contains("sync")) << "round " << round;
        silent += log.Contains("sync") ? 0 : 1;
    }
    EXPECT_EQ(silent, 20);
}

}  // namespace
