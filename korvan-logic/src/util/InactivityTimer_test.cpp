/*
 * Drives the inactivity timer with virtual time and records when its callback runs. Loop and clock
 * share one time source, and ticks fall on multiples of ten seconds from construction, so the
 * expected call times are exact.
 */
#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/util/InactivityTimer.h"

using namespace std::chrono_literals;

namespace {

class InactivityTimerTest : public ::testing::Test {
protected:
    InactivityTimerTest()
    {
        timer_.SetTimeoutCallback([this] { calls_.push_back(loop_->Now()); });
    }
    void TearDown() override { kesto::testing::RunUntilIdle(); }

    // Moves virtual time on to the given time since construction.
    void AdvanceTo(kesto::Duration time) { loop_->Advance(time - loop_->Now()); }

    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    // The clock holds its own reference to the loop and so does not depend on the fixture's
    // member.
    kesto::InactivityTimer timer_{loop_, [loop = loop_] { return loop->Now(); }};
    std::vector<kesto::Duration> calls_;
};

TEST_F(InactivityTimerTest, FiresAtTheFirstTickAfterTheTimeoutThenOncePerTimeout)
{
    timer_.SetTimeoutDuration(60s);
    AdvanceTo(5s);
    timer_.Enable();
    AdvanceTo(69s);
    EXPECT_TRUE(calls_.empty());
    AdvanceTo(70s);  // 65 s inactive, first 10-second tick at or after 60 s
    EXPECT_EQ(calls_, std::vector<kesto::Duration>{70s});
    AdvanceTo(200s);
    // Each call restarts the measurement at its tick: 70 + 60 = 130, then 130 + 60 = 190.
    EXPECT_EQ(calls_, (std::vector<kesto::Duration>{70s, 130s, 190s}));
    EXPECT_TRUE(timer_.IsEnabled());
}

TEST_F(InactivityTimerTest, UserActivityPostponesByAFullTimeout)
{
    timer_.SetTimeoutDuration(60s);
    timer_.Enable();
    AdvanceTo(50s);
    timer_.Restart();
    AdvanceTo(100s);
    // At the 100 s tick only 50 s have passed since the restart at 50 s; the 110 s tick is the
    // first to see the full 60 s.
    EXPECT_TRUE(calls_.empty());
    AdvanceTo(110s);
    EXPECT_EQ(calls_, std::vector<kesto::Duration>{110s});
}

TEST_F(InactivityTimerTest, DisabledTimerNeverCalls)
{
    timer_.SetTimeoutDuration(20s);
    // Ticks go on while the timer is disabled, but OnTick returns before it looks at the elapsed
    // time.
    AdvanceTo(100s);  // never enabled
    timer_.Enable();
    timer_.Disable();
    AdvanceTo(200s);
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(timer_.IsEnabled());
}

TEST_F(InactivityTimerTest, ZeroTimeoutFoundAtATickDisablesAndCallsOnce)
{
    timer_.SetTimeoutDuration(60s);
    timer_.Enable();
    AdvanceTo(15s);
    timer_.SetTimeoutDuration(0s);
    EXPECT_TRUE(timer_.IsEnabled()) << "setting the duration alone changes nothing";
    AdvanceTo(20s);
    // At the 20 s tick any elapsed time reaches a timeout of 0 s. The timer is disabled first and
    // the callback still runs, which gives one last call.
    EXPECT_EQ(calls_, std::vector<kesto::Duration>{20s});
    EXPECT_FALSE(timer_.IsEnabled());
    AdvanceTo(100s);
    EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(InactivityTimerTest, EnableWithoutPositiveTimeoutLeavesItDisabled)
{
    kesto::testing::LogCapture logs;
    timer_.SetTimeoutDuration(-5s);
    timer_.Enable();
    EXPECT_FALSE(timer_.IsEnabled());
    std::vector<std::string> messages;
    for (const auto& entry : logs.Entries()) {
        messages.push_back(entry.message);
    }
    // The disable message comes before the enable message because Enable applies the rule before
    // it logs its own line.
    EXPECT_EQ(messages, (std::vector<std::string>{"Set inactivity timeout to -5 seconds", "Disable Inactivity Timer",
                                                  "Enable Inactivity Timer"}));
    AdvanceTo(60s);
    EXPECT_TRUE(calls_.empty());
}

TEST_F(InactivityTimerTest, HugeTimeoutNeverFires)
{
    // This many seconds cannot be expressed in nanoseconds, so the tick must return before it
    // converts the timeout.
    timer_.SetTimeoutDuration(std::chrono::seconds(std::numeric_limits<std::int64_t>::max()));
    timer_.Enable();
    AdvanceTo(100s);
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(timer_.IsEnabled());
}

}  // namespace
