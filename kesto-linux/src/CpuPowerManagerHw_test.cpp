/*
 * Runs the manager on a governor file in a temporary directory and compares the file's exact
 * content and the log.
 */
#include "kesto-linux/CpuPowerManagerHw.h"

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

TEST(CpuPowerManagerHwTest, ModesWriteTheGovernorNameWithoutLineEnd)
{
    testing::TempDir dir;
    dir.WriteFile("scaling_governor", "schedutil\n");
    CpuPowerManagerHw manager(dir / "scaling_governor");

    manager.EnablePerformanceMode();
    EXPECT_EQ(dir.ReadFile("scaling_governor"), "performance");
    // This step depends on truncation: "powersave" is two characters shorter than "performance",
    // so overwriting in place would leave "powersavece".
    manager.EnablePowerSavingMode();
    EXPECT_EQ(dir.ReadFile("scaling_governor"), "powersave");
    manager.ResetToDefaultMode();
    EXPECT_EQ(dir.ReadFile("scaling_governor"), "conservative");
}

TEST(CpuPowerManagerHwTest, MissingGovernorFileIsNotAnError)
{
    testing::TempDir dir;
    testing::LogCapture log;
    // The parent directory is missing too; in an existing directory the stream would simply create
    // the file.
    CpuPowerManagerHw manager(dir / "no-cpufreq/scaling_governor");
    manager.EnablePerformanceMode();
    EXPECT_TRUE(log.Contains("Setting governor to performance"));
    EXPECT_FALSE(log.Contains("Cannot set governor"));
}

}  // namespace
}  // namespace kesto
