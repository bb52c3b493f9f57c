/*
 * Drives Open into its three failure branches with an empty path, a missing device and a plain
 * file, and matches the logged text of each.
 */
#include "kesto-hal/I2C.h"

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

TEST(I2C, OpenFailuresLeaveTheLinkClosed)
{
    testing::TempDir dir;
    dir.WriteFile("not-a-bus", "");
    testing::LogCapture log;

    I2C empty("", 0x6B);
    EXPECT_FALSE(empty.Open());
    EXPECT_TRUE(log.Contains("Unable to open device: \"\""));

    I2C missing(dir / "i2c-3", 0x6B);
    EXPECT_FALSE(missing.Open());
    EXPECT_TRUE(log.Contains("Unable to open device: " + (dir / "i2c-3")));

    // A file that is no i2c-dev refuses the slave address and is closed again.
    I2C plain(dir / "not-a-bus", 0x6B);
    EXPECT_FALSE(plain.Open());
    EXPECT_FALSE(plain.IsOpen());
    EXPECT_EQ(plain.GetFileDescriptor(), -1);
    // 0x6B appears as 107 because Open casts the address to int; a bare uint8_t would be streamed
    // as a character.
    EXPECT_TRUE(log.Contains("Unable to set address: 107 on device: " + (dir / "not-a-bus")));
    EXPECT_TRUE(plain.Close());
}

}  // namespace
}  // namespace kesto
