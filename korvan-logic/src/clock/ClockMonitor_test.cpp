/*
 * Drives ClockMonitor with a settable clock to check its comparison and its log text, then once
 * with the default clock.
 */
#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/clock/ClockMonitor.h"

namespace {

TEST(ClockMonitorTest, ClockMustNotBeEarlierThanTheLastLoggedTime)
{
    kesto::DateTime now = 1;
    // The lambda captures by reference, so each later assignment to now changes what Check reads.
    korvan::ClockMonitor monitor([&] { return now; });
    EXPECT_TRUE(monitor.Check()) << "before Init the last logged time is 0";

    monitor.Init(1700000000);
    struct Case {
        kesto::DateTime now;
        bool later;
    };
    // With 1700000000 logged, an equal clock passes and 1699999999, one second less, fails.
    for (const Case& c : {Case{1700000001, true}, Case{1700000000, true}, Case{1699999999, false}, Case{0, false},
                          Case{-1, false}}) {
        now = c.now;
        EXPECT_EQ(monitor.Check(), c.later) << "clock " << c.now;
    }
}

TEST(ClockMonitorTest, LogsBothTimesInUtc)
{
    kesto::testing::LogCapture logs;
    korvan::ClockMonitor monitor([] { return kesto::DateTime{1700000060}; });
    monitor.Init(1700000000);
    EXPECT_TRUE(logs.Contains("Last logged time (UTC): 2023-11-14 22:13:20"));
    monitor.Check();
    // The clock is 60 seconds past the logged time, hence 22:13:20 against 22:14:20.
    EXPECT_TRUE(logs.Contains("Last logged time (UTC): 2023-11-14 22:13:20 Current time (UTC): 2023-11-14 22:14:20"));
}

TEST(ClockMonitorTest, DefaultReadsTheRealtimeClock)
{
    korvan::ClockMonitor monitor;
    monitor.Init(1700000000);  // a time long past
    EXPECT_TRUE(monitor.Check());
}

}  // namespace
