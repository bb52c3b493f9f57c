/*
 * Tests the real timer and the simulated one. Real-time tests check only lower bounds and order,
 * apart from one generous upper limit, because a busy machine may be late. Virtual-time tests give
 * the timer a clock that reads the loop's own time and so compare exact values. The simulated
 * timer needs no clock: it adds one period per expiry, and the tests count loop turns.
 */
#include <gtest/gtest.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/util/Timer.h"
#include "korvan-logic/util/TimerSim.h"

using namespace std::chrono_literals;
using kesto::testing::RunUntil;
using kesto::testing::RunUntilIdle;
using korvan::util::Timer;
using korvan::util::TimerSim;
using Elapsed = std::vector<std::chrono::nanoseconds>;

namespace {

class RealTimerTest : public ::testing::Test {
protected:
    void TearDown() override { RunUntilIdle(); }
    std::shared_ptr<kesto::glib::Mainloop> loop_ = std::make_shared<kesto::glib::Mainloop>();
    Elapsed reports_;
};

TEST_F(RealTimerTest, SingleShotReportsElapsedTimeOnceAndStops)
{
    Timer timer([this](std::chrono::nanoseconds elapsed) { reports_.push_back(elapsed); }, loop_);
    timer.StartSingleShot(30ms);
    ASSERT_TRUE(RunUntil([&] { return !reports_.empty(); }, 2s));
    EXPECT_GE(reports_[0], 30ms);
    EXPECT_LT(reports_[0], 1s);
    EXPECT_FALSE(timer.IsRunning());
    // More than three times the duration, so a timer that wrongly repeated would have reported
    // again.
    RunUntil([] { return false; }, 100ms);
    EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(RealTimerTest, PeriodicReportsTimeSinceStartGrowingByOnePeriod)
{
    Timer timer([this](std::chrono::nanoseconds elapsed) { reports_.push_back(elapsed); }, loop_);
    timer.StartPeriodic(50ms);
    ASSERT_TRUE(RunUntil([&] { return reports_.size() >= 3; }, 3s));
    timer.Stop();
    for (std::size_t i = 0; i < 3; ++i) {
        // Elapsed time counts from the start, not from the previous expiry: at least 50, 100 and
        // 150 ms.
        EXPECT_GE(reports_[i], 50ms * (i + 1)) << "expiry " << i;
    }
    EXPECT_GT(reports_[2], reports_[1]);
    EXPECT_GT(reports_[1], reports_[0]);
    const auto count = reports_.size();
    // Covers two further periods of 50 ms.
    RunUntil([] { return false; }, 120ms);
    EXPECT_EQ(reports_.size(), count) << "a stopped timer calls nothing";
}

TEST_F(RealTimerTest, DefaultLoopTimerRunsOnTheDefaultContext)
{
    // Without a loop argument the timer makes a GLib main loop of its own; RunUntil must still be
    // able to drive it.
    Timer timer([this](std::chrono::nanoseconds elapsed) { reports_.push_back(elapsed); });
    timer.StartSingleShot(1ms);
    EXPECT_TRUE(RunUntil([&] { return !reports_.empty(); }, 2s));
}

class VirtualTimerTest : public ::testing::Test {
protected:
    void TearDown() override { RunUntilIdle(); }
    // Loop and clock share the same virtual time, so a report equals the time advanced.
    Timer MakeTimer()
    {
        return Timer([this](std::chrono::nanoseconds elapsed) { reports_.push_back(elapsed); }, loop_,
                     [loop = loop_] { return loop->Now(); });
    }
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    Elapsed reports_;
};

TEST_F(VirtualTimerTest, DurationIsArmedInWholeMillisecondsTruncated)
{
    Timer timer = MakeTimer();
    // 1.5 ms is cut to 1 ms, so the timer is still silent after 999 us and expires one microsecond
    // later.
    timer.StartSingleShot(1500000ns);
    loop_->Advance(999us);
    EXPECT_TRUE(reports_.empty());
    loop_->Advance(1us);
    EXPECT_EQ(reports_, Elapsed{1ms});

    reports_.clear();
    timer.StartSingleShot(999999ns);  // 0 ms: due at the next turn of the loop
    RunUntilIdle();
    // The report is the measured time, not the requested duration: no virtual time passed, so it
    // is 0.
    EXPECT_EQ(reports_, Elapsed{0ns});
}

TEST_F(VirtualTimerTest, PeriodicReportsOneTwoThreePeriods)
{
    Timer timer = MakeTimer();
    timer.StartPeriodic(1s);
    loop_->Advance(3s);
    EXPECT_EQ(reports_, (Elapsed{1s, 2s, 3s}));
}

TEST_F(VirtualTimerTest, RestartReplacesTheArmingAndTheMeasurement)
{
    Timer timer = MakeTimer();
    timer.StartSingleShot(100ms);
    loop_->Advance(60ms);
    // Restarted at 60 ms, the timer is now due at 160 ms. The first arming would have expired at
    // 100 ms, which the advance to 120 ms passes.
    timer.StartSingleShot(100ms);
    loop_->Advance(60ms);
    EXPECT_TRUE(reports_.empty()) << "the first arming must never fire";
    loop_->Advance(40ms);
    // The measurement restarted as well, so the report is 100 ms and not 160 ms.
    EXPECT_EQ(reports_, Elapsed{100ms});
    loop_->Advance(1s);
    EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(VirtualTimerTest, SingleShotStartedAgainFromItsCallbackKeepsRunning)
{
    // Declared ahead of the timer so that the callback can reach the timer through it.
    std::unique_ptr<Timer> timer;
    timer = std::make_unique<Timer>(
        [&](std::chrono::nanoseconds elapsed) {
            reports_.push_back(elapsed);
            if (reports_.size() < 3) {
                // Works because a single shot is stopped before its callback runs; stopping it
                // afterwards would cancel this new arming.
                timer->StartSingleShot(100ms);
            }
        },
        loop_, [loop = loop_] { return loop->Now(); });
    timer->StartSingleShot(100ms);
    loop_->Advance(1s);
    // Every start resets the measurement, so the reports do not grow to 200 and 300 ms.
    EXPECT_EQ(reports_, (Elapsed{100ms, 100ms, 100ms}));
    EXPECT_FALSE(timer->IsRunning());
}

TEST_F(VirtualTimerTest, CallbackMayDestroyItsTimer)
{
    std::unique_ptr<Timer> timer;
    int calls = 0;
    timer = std::make_unique<Timer>(
        [&](std::chrono::nanoseconds) {
            ++calls;
            // Destroys the timer in the middle of its own expiry. The expiry holds a shared
            // reference to the callback and touches no member after the call.
            timer.reset();
        },
        loop_, [loop = loop_] { return loop->Now(); });
    timer->StartPeriodic(10ms);
    loop_->Advance(100ms);
    // Ten periods pass, but destroying the timer drops its task after the first.
    EXPECT_EQ(calls, 1);
}

class TimerSimTest : public ::testing::Test {
protected:
    void TearDown() override { RunUntilIdle(); }
    std::shared_ptr<kesto::glib::Mainloop> loop_ = std::make_shared<kesto::glib::Mainloop>();
    Elapsed reports_;
};

TEST_F(TimerSimTest, PeriodicAddsOnePeriodAtEveryLoopTurn)
{
    TimerSim timer([this](std::chrono::nanoseconds elapsed) { reports_.push_back(elapsed); }, loop_);
    timer.StartPeriodic(250ms);
    for (int i = 0; i < 3; ++i) {
        // One turn of the loop runs the idle task once, which adds 250 ms without any waiting.
        loop_->Iteration();
    }
    // Has to come before RunUntilIdle, since a running periodic simulation always has an idle task
    // ready.
    timer.Stop();
    EXPECT_EQ(reports_, (Elapsed{250ms, 500ms, 750ms}));
    RunUntilIdle();
    EXPECT_EQ(reports_.size(), 3u);
}

TEST_F(TimerSimTest, SingleShotFiresOnceAndRestartStartsFromZero)
{
    TimerSim timer([this](std::chrono::nanoseconds elapsed) { reports_.push_back(elapsed); }, loop_);
    timer.StartPeriodic(1s);
    loop_->Iteration();
    loop_->Iteration();
    timer.StartSingleShot(2s);
    RunUntilIdle();
    // Two periodic turns give 1 s and 2 s. The restart sets the sum back to zero, so the single
    // shot reports 0 + 2 = 2 s.
    EXPECT_EQ(reports_, (Elapsed{1s, 2s, 2s}));
    EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerSimTest, RunningSimulationDoesNotStarveSignalSlots)
{
    int ticks = 0;
    TimerSim timer([&](std::chrono::nanoseconds) { ++ticks; }, loop_);
    timer.StartPeriodic(1s);

    kesto::Signal<int> signal(loop_);
    std::vector<int> received;
    signal.Connect([&](int value) { received.push_back(value); });
    // Has the same priority as the simulation's own task, so it can finish only if the two take
    // turns.
    auto lowerIdle = loop_->CreateIdleTask([&] { return false; }, kesto::IMainloop::kDefaultIdlePriority);

    signal.Emit(7);
    // The limit of five turns makes a starved slot fail the test instead of hanging it.
    for (int i = 0; i < 5 && received.empty(); ++i) {
        loop_->Iteration();
    }
    EXPECT_EQ(received, std::vector<int>{7});
    EXPECT_FALSE(lowerIdle->IsActive()) << "other idle work must get its turn too";
    EXPECT_GE(ticks, 1);
    timer.Stop();
}

}  // namespace
