#include "kesto-linux/UsbCon.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

class UsbConTest : public ::testing::Test {
protected:
    UsbCon::Config Config() const { return {dir_ / "usb0_rx_bytes", dir_ / "usb1_rx_bytes"}; }
    void SetCounters(const std::string& counter0, const std::string& counter1)
    {
        dir_.WriteFile("usb0_rx_bytes", counter0);
        dir_.WriteFile("usb1_rx_bytes", counter1);
    }

    testing::TempDir dir_;
};

TEST_F(UsbConTest, GrowthOfEitherCounterIsLatchedUntilTheNextReset)
{
    SetCounters("1000\n", "500\n");
    UsbCon usb(Config());
    usb.ResetDetection();
    EXPECT_FALSE(usb.IsConnected());
    EXPECT_FALSE(usb.IsConnected());

    SetCounters("1000\n", "501\n");
    EXPECT_TRUE(usb.IsConnected());
    // The gadget restarted: the counters fell back, the detection stays.
    SetCounters("0\n", "0\n");
    EXPECT_TRUE(usb.IsConnected());

    usb.ResetDetection();
    EXPECT_FALSE(usb.IsConnected());
    SetCounters("1\n", "0\n");
    EXPECT_TRUE(usb.IsConnected());
}

TEST_F(UsbConTest, CountersBeyondThirtyTwoBitsAreCompared)
{
    SetCounters("3000000000\n", "9000000000\n");
    UsbCon usb(Config());
    usb.ResetDetection();
    EXPECT_FALSE(usb.IsConnected());
    SetCounters("3000000000\n", "9000000001\n");
    EXPECT_TRUE(usb.IsConnected());

    SetCounters("4294967296\n", "0\n");
    usb.ResetDetection();
    EXPECT_FALSE(usb.IsConnected());
    SetCounters("4294967297\n", "0\n");
    EXPECT_TRUE(usb.IsConnected());
}

TEST_F(UsbConTest, CounterUnreadableAtResetCountsAsConnected)
{
    dir_.WriteFile("usb1_rx_bytes", "500\n");
    testing::LogCapture log;
    UsbCon usb(Config());
    usb.ResetDetection();
    EXPECT_TRUE(usb.IsConnected());
    EXPECT_TRUE(log.Contains("Unable to open device: " + dir_ / "usb0_rx_bytes"));

    // Counter 1 unreadable at the reset (text without a number) also counts.
    SetCounters("1000\n", "garbage\n");
    usb.ResetDetection();
    EXPECT_TRUE(usb.IsConnected());
}

TEST_F(UsbConTest, CounterUnreadableLaterCountsAsNoGrowth)
{
    SetCounters("1000\n", "500\n");
    UsbCon usb(Config());
    usb.ResetDetection();
    std::filesystem::remove(dir_ / "usb0_rx_bytes");
    dir_.WriteFile("usb1_rx_bytes", "not a number\n");
    EXPECT_FALSE(usb.IsConnected());
}

TEST_F(UsbConTest, ReadCounterParsesLeadingDigitsWithoutThrowing)
{
    const struct {
        const char* text;
        std::int64_t expected;
    } cases[] = {
        {"42\n", 42},
        {"  \t77\n", 77},
        {"17abc", 17},
        {"2147483648\n", 2147483648LL},
        {"9223372036854775807\n", 9223372036854775807LL},
        {"9223372036854775808\n", -1},
        {"18446744073709551616\n", -1},
        {"abc\n", -1},
        {"-5\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        dir_.WriteFile("counter", c.text);
        EXPECT_EQ(UsbCon::ReadCounter(dir_ / "counter"), c.expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(UsbCon::ReadCounter(dir_ / "missing"), -1);
}

}  // namespace
}  // namespace kesto
