/*
 * Checks the limiter with hand-made time points, so that windows pass without sleeping. The first
 * two tests judge what Note returns, and the last captures the log to see what Flush writes.
 */
#include "kesto-utils/RefusalLog.h"

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLinePerReasonAndMinuteAndTheCountWithTheNext)
{
    RefusalLog log;
    const auto start = RefusalLog::Clock::time_point{} + 1h;
    EXPECT_EQ(log.Note("Bad checksum", "0xAB", start), std::optional<std::string>("Bad checksum: 0xAB"));
    for (int i = 0; i < 500; ++i) {
        // 59 s is still inside the window opened at start, so these 500 calls are counted and
        // yield no line.
        EXPECT_EQ(log.Note("Bad checksum", std::to_string(i), start + 59s), std::nullopt);
    }
    // Another reason is not hidden by the first.
    EXPECT_EQ(log.Note("Not JSON", "", start + 30s), std::optional<std::string>("Not JSON"));
    EXPECT_EQ(log.Note("Bad checksum", "0xCD", start + 60s),
              std::optional<std::string>("Bad checksum (500 more in the last minute): 0xCD"));
    // The line at 60 s opened a new window, so one second later the reason is silent again.
    EXPECT_EQ(log.Note("Bad checksum", "", start + 61s), std::nullopt);
    // A reason quiet for a minute starts afresh.
    EXPECT_EQ(log.Note("Not JSON", "", start + 120s), std::optional<std::string>("Not JSON"));
}

TEST(RefusalLog, VaryingReasonsAndLongDetailsStayBounded)
{
    RefusalLog log;
    const auto now = RefusalLog::Clock::time_point{} + 1h;
    int lines = 0;
    for (int i = 0; i < 1000; ++i) {
        // The calls share one instant: each reason that finds room gives a line, the next one
        // opens the shared entry, and the rest only raise its count.
        lines += log.Note("reason " + std::to_string(i), "", now) ? 1 : 0;
    }
    // The reasons kept, then one line for all the others.
    EXPECT_EQ(lines, static_cast<int>(RefusalLog::kMaxReasons) + 1);
    const auto line = log.Note("reason 0", std::string(10000, 'x'), now + 60s);
    ASSERT_TRUE(line);
    EXPECT_LT(line->size(), RefusalLog::kMaxDetail + 100);
}

TEST(RefusalLog, FlushWritesTheCountsOfAFaultThatStopped)
{
    RefusalLog log;
    const auto start = RefusalLog::Clock::time_point{} + 1h;
    log.Note("Bad frame", "", start);
    log.Note("Bad frame", "", start + 1s);
    log.Note("Bad frame", "", start + 2s);
    testing::LogCapture capture;
    log.Flush(false, start + 30s);
    EXPECT_FALSE(capture.Contains("Bad frame"));
    log.Flush(false, start + 61s);
    EXPECT_TRUE(capture.Contains("Bad frame (2 more in the last minute)"));
    // The flush at 61 s erased the entry, so this line carries no count.
    EXPECT_EQ(log.Note("Bad frame", "", start + 62s), std::optional<std::string>("Bad frame"));
}

}  // namespace
}  // namespace kesto
