/*
 * Runs the simulated battery on a hand-moved clock to show that it holds its charge while idle and
 * stops at full.
 */
#include "kesto-power/PowerFakes.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

using namespace std::chrono_literals;

// The simulated charger of a desktop run: input power is always there.
class BatteryChargerFakeTest : public ::testing::Test {
protected:
    // Steps must be longer than one second, or the unforced read returns the old values.
    float VoltsAfter(std::chrono::seconds step)
    {
        now += step;
        return charger.GetAdcValues(false)->vbat;
    }

    // Declared before the charger, whose constructor already reads this clock.
    std::chrono::steady_clock::time_point now{};
    BatteryChargerFake charger{[this] { return now; }};
};

TEST_F(BatteryChargerFakeTest, WithInputPowerAndNoChargingTheBatteryHoldsItsCharge)
{
    charger.SetChargeCurrent(0.0F, false);
    const float start = VoltsAfter(2s);
    EXPECT_FLOAT_EQ(VoltsAfter(600s), start);
    EXPECT_FLOAT_EQ(charger.GetAdcValues(false)->dischargeCurrent, 0.0F);
}

TEST_F(BatteryChargerFakeTest, ChargingStopsRisingOnceTheBatteryIsFull)
{
    charger.SetChargeCurrent(1.0F, false);
    const float half = VoltsAfter(2s);
    EXPECT_GT(VoltsAfter(600s), half);
    const float full = VoltsAfter(3600s);
    // Full charge is 6.0 V plus the whole 2.4 V span.
    EXPECT_FLOAT_EQ(full, 8.4F);
    EXPECT_FLOAT_EQ(VoltsAfter(3600s), full);
}

}  // namespace
}  // namespace kesto
