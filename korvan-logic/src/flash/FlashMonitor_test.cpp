/*
 * Tests the grading of free space, mostly with a query function that returns chosen numbers and
 * records the paths it was asked for. One test uses the real file system in a temporary directory,
 * where just the outcomes that hold on any machine are checked.
 */
#include <gtest/gtest.h>

#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/flash/FlashMonitor.h"

using korvan::FlashMonitor;
using Result = FlashMonitor::MemoryCheckResult;

namespace {

TEST(FlashMonitorTest, DefaultThresholdsAreStrictLimits)
{
    // The query captures this by reference, so the loop below changes the answer of one and the
    // same monitor from case to case.
    std::optional<std::uint64_t> free;
    std::vector<std::string> asked;
    FlashMonitor monitor([&](const std::string& path) {
        asked.push_back(path);
        return free;
    });
    struct Case {
        std::optional<std::uint64_t> free;
        Result expected;
    };
    // Without Init the limits are 524288 and 1048576. Each is tried one below and exactly on the
    // value, as a free space equal to a limit already belongs to the better grade.
    for (const Case& c : {Case{0, Result::LOCK}, Case{524287, Result::LOCK}, Case{524288, Result::WARNING},
                          Case{1048575, Result::WARNING}, Case{1048576, Result::OK},
                          Case{UINT64_MAX, Result::OK}, Case{std::nullopt, Result::ERROR}}) {
        free = c.free;
        EXPECT_EQ(monitor.CheckMemory(), c.expected) << (c.free ? std::to_string(*c.free) : "unreadable");
    }
    EXPECT_EQ(asked.front(), "/");
}

TEST(FlashMonitorTest, InitReplacesThresholdsAndPath)
{
    std::vector<std::string> asked;
    FlashMonitor monitor([&](const std::string& path) {
        asked.push_back(path);
        return std::optional<std::uint64_t>(2000);
    });
    monitor.Init(3000, 2000, "/var/lib/korvan");
    // 2000 bytes free are not below the lock limit of 2000 but are below 3000. Raising the lock
    // limit to 2001 turns the same amount into LOCK.
    EXPECT_EQ(monitor.CheckMemory(), Result::WARNING);
    monitor.Init(2001, 2001, "/var/lib/korvan");
    EXPECT_EQ(monitor.CheckMemory(), Result::LOCK);
    // A path given to the call replaces the stored path for this call, while the thresholds of
    // Init still apply.
    EXPECT_EQ(monitor.CheckMemory("/other"), Result::LOCK);
    EXPECT_EQ(asked, (std::vector<std::string>{"/var/lib/korvan", "/var/lib/korvan", "/other"}));

    std::uint64_t free = 0;
    EXPECT_TRUE(monitor.GetFreeSpace(free));
    EXPECT_EQ(free, 2000u);
}

TEST(FlashMonitorTest, RealFileSystemQuery)
{
    kesto::testing::TempDir dir;
    FlashMonitor monitor;
    std::uint64_t free = 42;
    EXPECT_FALSE(monitor.GetFreeSpace(free, dir / "missing"));
    EXPECT_EQ(free, 42u) << "left unchanged when the statistics cannot be read";
    EXPECT_EQ(monitor.CheckMemory(dir / "missing"), Result::ERROR);

    monitor.Init(0, 0, dir.Path().string());
    EXPECT_TRUE(monitor.GetFreeSpace(free));
    EXPECT_EQ(monitor.CheckMemory(), Result::OK) << "nothing is below a zero threshold";
}

TEST(FlashMonitorTest, ResultTexts)
{
    EXPECT_STREQ(korvan::ToString(Result::WARNING), "FlashMonitor::MemoryCheckResult::WARNING");
    EXPECT_STREQ(korvan::ToString(Result::LOCK), "FlashMonitor::MemoryCheckResult::LOCK");
}

}  // namespace
