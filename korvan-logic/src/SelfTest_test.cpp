/*
 * Drives korvan::SelfTest on a GLib main loop with fake checks and a recording audit trail, then
 * compares outcomes, audit rows and run counts. The usual path is a trigger, a run of the loop for
 * the queued idle tasks, and a collection through WaitForSelfTestResults, which ends the procedure
 * and lets the next trigger start. A trigger merely queues work, so nothing has finished until the
 * loop has run.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/SelfTest.h"

using namespace std::chrono_literals;
using kesto::testing::RunUntil;
using kesto::testing::RunUntilIdle;

namespace {

using Audit = std::vector<std::pair<int, std::string>>;

// Locked because the finished row is written by whichever thread collects the results, which can
// be a waiter beside the main-loop thread. Entries hands out a copy, so a comparison runs without
// the lock.
class RecordingAudittrail : public korvan::report::IAudittrailWriter {
public:
    void Write(int category, const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(category, message);
    }
    Audit Entries()
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    Audit entries_;
};

// A component check that adds the given outcomes and counts its runs.
class FakeTestable : public kesto::ISelfTestable {
public:
    explicit FakeTestable(std::vector<kesto::SelfTestResult> outcomes) : outcomes_(std::move(outcomes)) {}
    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override
    {
        ++runs;
        results->insert(results->end(), outcomes_.begin(), outcomes_.end());
    }
    std::atomic<int> runs{0};

private:
    std::vector<kesto::SelfTestResult> outcomes_;
};

// Folds verdict and text into one string, so a single vector comparison checks both and the order
// too: {false, "Battery not found"} becomes "fail Battery not found".
std::vector<std::string> Texts(const std::vector<kesto::SelfTestResult>& results)
{
    std::vector<std::string> texts;
    for (const auto& result : results) {
        texts.push_back((result.passed ? "pass " : "fail ") + result.text);
    }
    return texts;
}

class SelfTestTest : public ::testing::Test {
protected:
    SelfTestTest()
    {
        selfTest_.Initialize(audit_);
        // The registration order is the order of the idle tasks, and so of the texts in allTexts_.
        for (auto* test : {&usb_, &monitor_, &battery_}) {
            selfTest_.RegisterSelfTest(*test);
        }
    }
    // A test may end on a fresh trigger, whose queued tasks capture selfTest_. They get their run
    // here, while the fixture still exists.
    void TearDown() override { RunUntilIdle(); }

    std::shared_ptr<kesto::glib::Mainloop> loop_ = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<RecordingAudittrail> audit_ = std::make_shared<RecordingAudittrail>();
    // Must be declared after loop_, which its initializer reads.
    korvan::SelfTest selfTest_{loop_};
    std::shared_ptr<FakeTestable> usb_ = std::make_shared<FakeTestable>(
        std::vector<kesto::SelfTestResult>{{true, "USB PD 5.0 V"}});
    std::shared_ptr<FakeTestable> monitor_ = std::make_shared<FakeTestable>(
        std::vector<kesto::SelfTestResult>{{true, "5 V rail 5.1 V"}, {false, "5 V current 0 mA"}});
    std::shared_ptr<FakeTestable> battery_ = std::make_shared<FakeTestable>(
        std::vector<kesto::SelfTestResult>{{false, "Battery not found"}});
    const std::vector<std::string> allTexts_{"pass USB PD 5.0 V", "pass 5 V rail 5.1 V", "fail 5 V current 0 mA",
                                             "fail Battery not found"};
};

TEST_F(SelfTestTest, ProcedureCollectsAllOutcomesAndWritesFinishedOnce)
{
    EXPECT_TRUE(selfTest_.TriggerSelfTestProcedure());
    EXPECT_FALSE(selfTest_.IsSelfTestFinished());
    EXPECT_EQ(usb_->runs, 0) << "tests run as main-loop tasks, not inside the trigger";
    RunUntilIdle();
    EXPECT_TRUE(selfTest_.IsSelfTestFinished());

    const auto results = selfTest_.WaitForSelfTestResults();
    EXPECT_EQ(Texts(*results), allTexts_);
    // The first collection cleared running_, so this one writes no second finished row and returns
    // the same shared list.
    const auto again = selfTest_.WaitForSelfTestResults();
    EXPECT_EQ(again, results) << "the same list every time";
    EXPECT_EQ(audit_->Entries(), (Audit{{5, "Self test was triggered"}, {5, "Self test finished"}}));
    for (auto* test : {&usb_, &monitor_, &battery_}) {
        EXPECT_EQ((*test)->runs, 1);
    }
}

TEST_F(SelfTestTest, SecondTriggerBeforeCollectionIsRefused)
{
    kesto::testing::LogCapture logs;
    EXPECT_TRUE(selfTest_.TriggerSelfTestProcedure());
    RunUntilIdle();
    // Refused although the tests have run: the procedure lasts until its results are collected.
    // The trigger row is written before the running check, hence two of them ahead of the warning.
    EXPECT_FALSE(selfTest_.TriggerSelfTestProcedure());
    EXPECT_TRUE(logs.Contains("Self test is already running"));
    EXPECT_EQ(audit_->Entries(), (Audit{{5, "Self test was triggered"},
                                        {5, "Self test was triggered"},
                                        {1, "Self test has not started. Self test is already running"}}));
    RunUntilIdle();
    EXPECT_EQ(usb_->runs, 1);
}

TEST_F(SelfTestTest, NewProcedureStartsWithEmptyResults)
{
    selfTest_.TriggerSelfTestProcedure();
    RunUntilIdle();
    const auto first = selfTest_.WaitForSelfTestResults();
    ASSERT_EQ(first->size(), 4u);

    EXPECT_TRUE(selfTest_.TriggerSelfTestProcedure());
    // The trigger clears the very vector the earlier caller still holds, so whoever needs old
    // results past the next trigger must copy them.
    EXPECT_TRUE(first->empty()) << "cleared before the new tests run";
    RunUntilIdle();
    EXPECT_EQ(Texts(*selfTest_.WaitForSelfTestResults()), allTexts_);
    EXPECT_EQ(usb_->runs, 2);
}

TEST_F(SelfTestTest, TestRegisteredDuringAProcedureIsDropped)
{
    kesto::testing::LogCapture logs;
    auto late = std::make_shared<FakeTestable>(std::vector<kesto::SelfTestResult>{{true, "late"}});
    selfTest_.TriggerSelfTestProcedure();
    selfTest_.RegisterSelfTest(late);
    EXPECT_TRUE(logs.Contains("Could not register self test while self test procedure is running"));
    RunUntilIdle();
    // Collecting ends the first procedure; without it the next trigger would be refused and the
    // count below would prove nothing about the late check.
    selfTest_.WaitForSelfTestResults();
    selfTest_.TriggerSelfTestProcedure();
    RunUntilIdle();
    EXPECT_EQ(selfTest_.WaitForSelfTestResults()->size(), 4u);
    EXPECT_EQ(late->runs, 0);
}

TEST(SelfTestEmptyTest, ProcedureWithoutTestsIsFinishedAtOnce)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    korvan::SelfTest selfTest(loop);
    EXPECT_TRUE(selfTest.IsSelfTestFinished());
    EXPECT_TRUE(selfTest.TriggerSelfTestProcedure());  // no writer yet: nothing to audit
    EXPECT_TRUE(selfTest.IsSelfTestFinished());
    EXPECT_TRUE(selfTest.WaitForSelfTestResults()->empty());
    // A trigger without tests still sets running_, and the wait is what resets it.
    EXPECT_TRUE(selfTest.TriggerSelfTestProcedure()) << "collecting ended the procedure";
}

TEST_F(SelfTestTest, WaiterOnAnotherThreadReturnsOnceAllTestsHaveRun)
{
    ASSERT_TRUE(selfTest_.TriggerSelfTestProcedure());
    std::atomic<bool> done{false};
    std::shared_ptr<korvan::SelfTest::Results> results;
    std::thread waiter([&] {
        results = selfTest_.WaitForSelfTestResults();
        done = true;
    });
    // Let the waiter block first, then run the tests on this (the main-loop) thread.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);
    // The result is kept and asserted after the join: an assertion that returned earlier would
    // destroy a joinable std::thread, which terminates the program. The join also makes the plain
    // results pointer readable here.
    const bool returned = RunUntil([&] { return done.load(); }, 5s);
    waiter.join();
    ASSERT_TRUE(returned);
    EXPECT_EQ(Texts(*results), allTexts_);
    EXPECT_EQ(audit_->Entries().back(), (std::pair<int, std::string>{5, "Self test finished"}));
    // The waiter left the old task handles alone, being on another thread; this trigger drops them
    // on the main-loop thread.
    EXPECT_TRUE(selfTest_.TriggerSelfTestProcedure());
}

TEST(SelfTestWaitLimitTest, WaitGivesUpAfterItsLimitAndLeavesTheProcedureRunning)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    auto audit = std::make_shared<RecordingAudittrail>();
    korvan::SelfTest selfTest(loop, 20ms);
    selfTest.Initialize(audit);
    selfTest.RegisterSelfTest(std::make_shared<FakeTestable>(std::vector<kesto::SelfTestResult>{{true, "one"}}));
    selfTest.TriggerSelfTestProcedure();

    kesto::testing::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    const auto partial = selfTest.WaitForSelfTestResults();  // the test cannot run: this thread waits
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(partial->empty());
    EXPECT_TRUE(logs.Contains("Self test results incomplete"));
    EXPECT_FALSE(selfTest.IsSelfTestFinished());

    RunUntilIdle();
    // The timeout left running_ set, so this later collection is the one that ends the procedure
    // and writes the finished row.
    const auto results = selfTest.WaitForSelfTestResults();
    EXPECT_EQ(Texts(*results), std::vector<std::string>{"pass one"});
    // Compares pointers, not contents: a timed-out wait returns a copy, which outcomes arriving
    // later do not change.
    EXPECT_NE(results, partial);
    EXPECT_EQ(audit->Entries(), (Audit{{5, "Self test was triggered"}, {5, "Self test finished"}}));
}

}  // namespace
