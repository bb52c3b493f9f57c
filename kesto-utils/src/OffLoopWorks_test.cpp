#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/OffLoopWorks.h"

using namespace std::chrono_literals;
using kesto::OffLoopKind;
using kesto::OffLoopWorks;

namespace {

// A thread registered as a kind that runs until it is asked to end (or, with
// deaf, until released by the test).
class Worker {
public:
    Worker(OffLoopWorks& works, OffLoopKind kind, bool deaf = false)
    {
        auto registration = works.Begin(kind, deaf ? std::function<void()>() : [this] { Release(); });
        thread_ = std::thread([this, registration = std::move(registration)]() mutable {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return released_; });
            lock.unlock();
            registration.End();
        });
    }
    ~Worker()
    {
        Release();
        thread_.join();
    }
    void Release()
    {
        const std::lock_guard lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::thread thread_;
};

TEST(OffLoopWorksTest, TheExitAsksTheWorksToEndAndWaitsForThemButNotForTheServices)
{
    OffLoopWorks works;
    Worker exportWork(works, OffLoopKind::kWebWork);
    Worker hash(works, OffLoopKind::kPasswordHashing);
    Worker network(works, OffLoopKind::kNetwork);
    EXPECT_EQ("web work 1, password hashing 1, network 1", works.RunningText());

    // The works end when asked, long before the bound; a wait for the
    // network would take all of it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(works.EndWorks(120s).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
    EXPECT_EQ(0U, works.Running(OffLoopKind::kWebWork));
    EXPECT_EQ(0U, works.Running(OffLoopKind::kPasswordHashing));
    // The network is its owner's to stop.
    EXPECT_EQ(1U, works.Running(OffLoopKind::kNetwork));
    EXPECT_EQ(1U, works.Begun(OffLoopKind::kWebWork));
}

TEST(OffLoopWorksTest, AWorkThatDoesNotEndIsNamedOnceTheBoundHasPassed)
{
    OffLoopWorks works;
    Worker ending(works, OffLoopKind::kArchiveWriter);
    Worker deaf(works, OffLoopKind::kFileSystemSync, true);
    EXPECT_FALSE(works.ExitWaited());
    // Long enough for the asked one to end on a busy machine; the deaf one costs all of it.
    EXPECT_EQ(std::vector<OffLoopKind>{OffLoopKind::kFileSystemSync}, works.EndWorks(2s));
    EXPECT_TRUE(works.ExitWaited());
    EXPECT_EQ("file systems' sync 1", works.RunningText());
    deaf.Release();
}

// A work that begins once the exit has asked (an archive job taken from its
// queue meanwhile) is asked at once, and only once; a service is not.
TEST(OffLoopWorksTest, AWorkBegunAfterTheExitAskedIsAskedAtOnce)
{
    OffLoopWorks works;
    EXPECT_TRUE(works.EndWorks(20ms).empty());
    int asked = 0;
    {
        const auto late = works.Begin(OffLoopKind::kArchiveWriter, [&asked] { ++asked; });
        EXPECT_EQ(1, asked);
        EXPECT_TRUE(works.EndWorks(0ms).size() == 1U);
        EXPECT_EQ(1, asked);
        int serviceAsked = 0;
        const auto service = works.Begin(OffLoopKind::kHeadLink, [&serviceAsked] { ++serviceAsked; });
        EXPECT_EQ(0, serviceAsked);
    }
    EXPECT_EQ(0U, works.Running(OffLoopKind::kArchiveWriter));
}

TEST(OffLoopWorksTest, ARegistrationEndsOnceWhetherEndedMovedOrDestroyed)
{
    OffLoopWorks works;
    {
        auto first = works.Begin(OffLoopKind::kHeadLink);
        auto moved = std::move(first);
        first.End();
        EXPECT_EQ(1U, works.Running(OffLoopKind::kHeadLink));
        moved.End();
        moved.End();
        EXPECT_EQ(0U, works.Running(OffLoopKind::kHeadLink));
        auto again = works.Begin(OffLoopKind::kHeadLink);
    }
    EXPECT_EQ(0U, works.Running(OffLoopKind::kHeadLink));
    EXPECT_EQ(2U, works.Begun(OffLoopKind::kHeadLink));
    // Every kind has a name of its own in the log.
    for (int i = 0; i < static_cast<int>(OffLoopKind::kCount); ++i) {
        for (int j = 0; j < i; ++j) {
            EXPECT_STRNE(kesto::OffLoopKindName(static_cast<OffLoopKind>(i)),
                         kesto::OffLoopKindName(static_cast<OffLoopKind>(j)));
        }
    }
}

}  // namespace
