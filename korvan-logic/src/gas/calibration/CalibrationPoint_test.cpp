/*
 * Checks the behaviour of calibration points and the results of the moist air density formula. The
 * tests cover equality with its flow tolerance, the rounding and naming texts, the first point
 * mark seen through shared ownership, and densities against known figures. Each test builds its
 * own data, so none depends on another or on their order.
 */
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/MoistAirDensity.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace korvan::gas {
namespace {

TEST(CalibrationPointTest, EqualityLooksAtLidAndFlowOnly)
{
    const CalibrationPoint a("A", 28.3F, 0, 1);
    // The flows differ by a few millionths, inside the 1e-5 limit, while mode and slot differ
    // freely.
    EXPECT_TRUE(a == CalibrationPoint("A", 28.300003F, 2, 7));
    EXPECT_FALSE(a != CalibrationPoint("A", 28.300003F, 2, 7));
    EXPECT_FALSE(CalibrationPoint("A", 10.0F) == CalibrationPoint("A", 10.0F + 2e-5F));
    EXPECT_FALSE(CalibrationPoint("a", 10.0F) == CalibrationPoint("A", 10.0F));
    EXPECT_FALSE(CalibrationPoint("A", 10.0F) == CalibrationPoint("AB", 10.0F));

    const CalibrationPoint nan("A", std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != nan);
}

TEST(CalibrationPointTest, TextsOfFlowModeAndType)
{
    // 28.5 and 29.5 are exact in binary, so they show that halves go to the even neighbour and not
    // always up.
    for (const auto& [flow, text] : {std::pair{28.3F, "28"}, std::pair{99.6F, "100"}, std::pair{28.5F, "28"},
                                     std::pair{29.5F, "30"}, std::pair{0.0F, "0"}}) {
        EXPECT_EQ(CalibrationPoint("A", flow).GetFlowRateText(), text) << flow;
    }
    const char* modes[] = {"SLPM", "LPM", "NLPM", "RPML", "Undefined", "Undefined"};
    for (std::uint8_t mode = 0; mode < 6; ++mode) {
        // The last pass swaps 5 for 255, so the first unknown mode, 4, and the largest possible
        // one are both covered.
        EXPECT_EQ(CalibrationPoint("A", 1.0F, mode == 5 ? 255 : mode, 0).GetOperationModeName(), modes[mode]);
    }
    EXPECT_EQ(CalibrationPoint("A", 1.0F, 3, 42).GetAdjustmentSlot(), 42);
    EXPECT_EQ(CalibrationTypeToString(0), "As-Found");
    EXPECT_EQ(CalibrationTypeToString(1), "As-Left");
    EXPECT_EQ(CalibrationTypeToString(2), "Invalid type");
    EXPECT_EQ(CalibrationTypeToString(-1), "Invalid type");
}

TEST(CalibrationPointTest, FirstPointMarkIsSharedByEveryHolderAndStays)
{
    const auto point = std::make_shared<CalibrationPoint>("A", 50.0F);
    const auto other = point;
    EXPECT_FALSE(other->IsFirstCalibrationPoint());
    point->SetFirstCalibrationPoint();
    point->SetFirstCalibrationPoint();
    EXPECT_TRUE(other->IsFirstCalibrationPoint());
}

TEST(MoistAirDensityTest, DensitiesOfKnownConditions)
{
    EXPECT_NEAR(CalculateMoistAirDensity(1013.25F, 20.0F, 0.0F), 1.2041F, 5e-5F);
    EXPECT_NEAR(CalculateMoistAirDensity(954.9F, 22.5F, 42.6F), 1.1200F, 5e-5F);
    // The saturation pressure at 20 °C shows in the vapour part: 2335.8 Pa at 100 %.
    const float dry = CalculateMoistAirDensity(1013.25F, 20.0F, 0.0F);
    const float saturated = CalculateMoistAirDensity(1013.25F, 20.0F, 100.0F);
    const float kelvin = 293.15F;
    // Solves the density formula for the vapour pressure: swapping dry air for vapour at equal
    // total pressure lowers the density by that pressure times the difference of the two inverse
    // products of gas constant and temperature.
    const float vapourPa = (dry - saturated) / (1.0F / (287.058F * kelvin) - 1.0F / (461.523F * kelvin));
    EXPECT_NEAR(vapourPa, 2335.8F, 0.1F);
    EXPECT_LT(CalculateMoistAirDensity(954.9F, 22.5F, 80.0F), CalculateMoistAirDensity(954.9F, 22.5F, 40.0F));
}

}  // namespace
}  // namespace korvan::gas
