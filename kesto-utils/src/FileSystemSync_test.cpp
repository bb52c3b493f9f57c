#include <algorithm>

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
    EXPECT_EQ(Syncs(), 1);
    loop_->Advance(600s);
    EXPECT_EQ(Syncs(), 1);
    ASSERT_EQ(reports_.Entries().size(), 1u);
    EXPECT_EQ(reports_.Entries()[0].category, 5);
    EXPECT_EQ(reports_.Entries()[0].message, "Synchronized the files to disk");

    // The next request starts a new burst.
    sync_.RequestSync();
    loop_->Advance(180s);
    EXPECT_EQ(Syncs(), 2);
}

TEST_F(FileSystemSyncTest, AForcedSyncLeavesTheArmedTimeoutWithNothingToDo)
{
    sync_.RequestSync();
    loop_->Advance(60s);
    sync_.ForceSync();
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
    EXPECT_TRUE(log.Contains("Unable to sync file systems"));
    ASSERT_EQ(reports_.EntriesWithCode(-93755).size(), 1u);
    EXPECT_EQ(reports_.Entries().size(), 1u);
    EXPECT_EQ(errors, std::vector<kesto::ErrorCode>{kesto::FileSystemSync::kErrorSyncFailed});
}

}  // namespace
