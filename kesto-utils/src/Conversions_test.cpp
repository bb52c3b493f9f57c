/*
 * Checks the conversions at their edges, the float reader on partial and unusable text, and the
 * stopwatch against real sleeps. The stopwatch checks use lower bounds or compare readings with
 * each other, because a sleep may last longer than asked.
 */
#include "kesto-utils/Conversions.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/Stopwatch.h"

using namespace std::chrono_literals;

namespace {

TEST(ConversionsTest, SecondsAndDurations)
{
    // Equality is fair here: 1e9 is 2^9 * 5^9, and 5^9 needs only 21 bits, so these products are
    // exact in a float.
    EXPECT_EQ(kesto::ToDuration(0.25F), 250'000'000ns);
    EXPECT_EQ(kesto::ToDuration(0.0F), 0ns);
    EXPECT_EQ(kesto::ToDuration(2.0F), 2s);
    EXPECT_FLOAT_EQ(kesto::ToSeconds(1'500'000'000ns), 1.5F);
    EXPECT_FLOAT_EQ(kesto::ToSeconds(-250ms), -0.25F);

    EXPECT_EQ(kesto::ToMinutes(119s), 1);
    EXPECT_EQ(kesto::ToMinutes(120s), 2);
    EXPECT_EQ(kesto::ToMinutes(-119s), -1);
    EXPECT_EQ(kesto::ToMinutes(0ns), 0);
}

TEST(ConversionsTest, NegativeAndOutOfRangeSecondsStaySigned)
{
    EXPECT_EQ(kesto::ToDuration(-0.25F), -250'000'000ns);
    EXPECT_EQ(kesto::ToDuration(-3.0F), -3s);
    // 1e30 times 1e9 exceeds the float range and becomes infinity, which still compares as beyond
    // the limit.
    EXPECT_EQ(kesto::ToDuration(1e30F), kesto::Duration::max());
    EXPECT_EQ(kesto::ToDuration(-1e30F), kesto::Duration::min());
    EXPECT_EQ(kesto::ToDuration(std::numeric_limits<float>::infinity()), kesto::Duration::max());
    EXPECT_EQ(kesto::ToDuration(std::nanf("")), 0ns);
}

TEST(ConversionsTest, ReadsTheFloatATextStartsWith)
{
    EXPECT_EQ(kesto::ReadFloat("100.5ml"), 100.5F);
    EXPECT_EQ(kesto::ReadFloat("  -2.5"), -2.5F);
    EXPECT_FALSE(kesto::ReadFloat(""));
    EXPECT_FALSE(kesto::ReadFloat("x1"));
    EXPECT_FALSE(kesto::ReadFloat("1e99")) << "outside the float range";
    EXPECT_TRUE(std::isnan(*kesto::ReadFloat("nan")));
    EXPECT_TRUE(std::isinf(*kesto::ReadFloat("-inf")));
}

TEST(StopwatchTest, LapRestartsWhileElapsedKeepsGrowing)
{
    kesto::Stopwatch watch;
    std::this_thread::sleep_for(20ms);
    const kesto::Duration firstLap = watch.GetLapTime();
    // Read straight after the first lap, so it spans next to nothing if that reading started a new
    // one.
    const kesto::Duration secondLap = watch.GetLapTime();
    EXPECT_GE(firstLap, 20ms);
    EXPECT_LT(secondLap, firstLap);

    const kesto::Duration elapsed = watch.GetElapsedTime();
    EXPECT_GE(elapsed, firstLap);
    std::this_thread::sleep_for(5ms);
    EXPECT_GE(watch.GetElapsedTime(), elapsed + 5ms);

    watch.Restart();
    EXPECT_LT(watch.GetElapsedTime(), elapsed);
    EXPECT_LT(watch.GetLapTime(), elapsed);
}

}  // namespace
