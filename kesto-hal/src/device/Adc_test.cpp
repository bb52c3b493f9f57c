/*
 * Checks that AdcIio reads a number from a file and turns unusable content into -1, and that
 * AdcFake repeats the value it was given. Temporary files stand in for the device.
 */
#include <gtest/gtest.h>

#include "kesto-hal/AdcFake.h"
#include "kesto-hal/AdcIio.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

TEST(AdcIio, ReadsTheFileAtEveryCall)
{
    testing::TempDir dir;
    dir.WriteFile("in_voltage0_raw", "1234\n");
    AdcIio adc(dir / "in_voltage0_raw");
    EXPECT_EQ(adc.GetMaxAdcValue(), 4095);
    EXPECT_EQ(adc.GetAdcValue(), 1234);
    // Counts beyond full scale are handed on for the consumer to judge.
    dir.WriteFile("in_voltage0_raw", "  5000");
    // Rewriting the file between calls shows that no earlier value is kept; leading blanks are
    // skipped.
    EXPECT_EQ(adc.GetAdcValue(), 5000);
}

TEST(AdcIio, UnreadableValuesAreFailures)
{
    testing::TempDir dir;
    testing::LogCapture log;
    AdcIio missing(dir / "absent");
    EXPECT_EQ(missing.GetAdcValue(), -1);
    EXPECT_EQ(missing.GetAdcValue(), -1);
    // Two messages for two calls: each call tries to open the file again.
    EXPECT_EQ(log.Count("Unable to open device: " + (dir / "absent")), 2);

    for (const char* text : {"abc\n", "", "\n"}) {
        dir.WriteFile("raw", text);
        EXPECT_EQ(AdcIio(dir / "raw").GetAdcValue(), -1) << '"' << text << '"';
    }
}

TEST(AdcFake, ReturnsItsValue)
{
    AdcFake adc(2048);
    EXPECT_EQ(adc.GetAdcValue(), 2048);
    EXPECT_EQ(adc.GetAdcValue(), 2048);
    EXPECT_EQ(adc.GetMaxAdcValue(), 4095);
}

}  // namespace
}  // namespace kesto
