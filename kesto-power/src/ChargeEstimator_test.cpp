/*
 * Checks the estimator's figures against hand-calculated voltages and charges. The samples carry
 * rising read times wherever a new reading is meant and a repeated time where a cached one is.
 * Further tests cover the resistance compensation, invalid samples and the health warning, which a
 * recording report writer collects.
 */
#include "kesto-power/ChargeEstimator.h"

#include <gtest/gtest.h>

#include "kesto-utils/testing/RecordingReportWriter.h"

namespace kesto {
namespace {

// Builds a valid sample. The read time matters to Update, so tests that feed several readings pass
// their own.
BatterySample Sample(float volts, float amperes = 0.0F, std::int64_t readTime = 1)
{
    return {true, readTime, volts, amperes};
}

class ChargeEstimatorTest : public ::testing::Test {
protected:
    void Init(const BatterySample& sample, float resistance = 0.12F, float currChargeWh = 70.0F)
    {
        estimator.Initialize(sample, IChargeEstimator::Config{}, report, resistance, 70.0F, currChargeWh);
    }

    std::shared_ptr<testing::RecordingReportWriter> report = std::make_shared<testing::RecordingReportWriter>();
    ChargeEstimator estimator;
};

// At 8.5 V the percentage stops at 100, yet the runs rise from 40 to 45, because the available
// charge uses the unclamped fraction.
TEST_F(ChargeEstimatorTest, SteadyVoltageGivesChargeAndRunsLeft)
{
    struct Case {
        float volts;
        std::uint32_t percent;
        std::uint32_t runs;
    };
    for (const Case& c : {Case{7.5F, 55, 19}, Case{8.3F, 100, 40}, Case{6.7F, 10, 0}, Case{8.5F, 100, 45},
                          Case{6.0F, 0, 0}}) {
        ChargeEstimator fresh;
        fresh.Initialize(Sample(c.volts), IChargeEstimator::Config{}, report, 0.12F, 70.0F, 70.0F);
        // A constant input keeps the filter where the first sample put it.
        for (std::int64_t t = 2; t < 50; ++t) {
            fresh.Update(Sample(c.volts, 0.0F, t));
        }
        EXPECT_NEAR(c.volts, fresh.GetFilteredVoltage(), 1e-4) << c.volts;
        EXPECT_EQ(c.percent, fresh.GetStateOfChargePercent()) << c.volts;
        EXPECT_EQ(c.runs, fresh.GetRemainingSamplings()) << c.volts;
    }
}

TEST_F(ChargeEstimatorTest, CompensatesTheInternalResistance)
{
    Init(Sample(7.5F));
    // Discharging at 1 A over 0.12 Ohm hides 0.12 V, which is added back.
    EXPECT_FLOAT_EQ(7.12F, estimator.GetCompensatedVoltage(Sample(7.0F, -1.0F)));
    EXPECT_FLOAT_EQ(6.88F, estimator.GetCompensatedVoltage(Sample(7.0F, 1.0F)));
}

TEST_F(ChargeEstimatorTest, OnlyANewerValidSampleMovesTheFilter)
{
    Init(Sample(7.5F, 0.0F, 10));
    // Initialize did not record the read time, so this reading is still taken; the equal voltage
    // leaves the filter at rest. From here on time 10 is old.
    estimator.Update(Sample(7.5F, 0.0F, 10));
    estimator.Update(Sample(8.3F, 0.0F, 10));  // the cached reading again
    EXPECT_NEAR(7.5F, estimator.GetFilteredVoltage(), 1e-5);
    // Newer but invalid: a 0 V reading must not pull the filter down.
    estimator.Update({false, 11, 0.0F, 0.0F});
    EXPECT_NEAR(7.5F, estimator.GetFilteredVoltage(), 1e-5);
    estimator.Update(Sample(8.3F, 0.0F, 12));
    EXPECT_GT(estimator.GetFilteredVoltage(), 7.5F);
    // One step moves the output by the first B coefficient times the jump, 0.0088 * 0.8 V, to
    // about 7.507 V.
    EXPECT_LT(estimator.GetFilteredVoltage(), 7.6F) << "smoothed, not taken over";
}

TEST_F(ChargeEstimatorTest, InvalidFirstSampleLeavesTheFilterToTheFirstValidOne)
{
    Init({false, 1, 0.0F, 0.0F});
    // The first valid sample sets the starting point and then passes through the filter, so the
    // output is 7.5 V at once.
    estimator.Update(Sample(7.5F, 0.0F, 2));
    EXPECT_NEAR(7.5F, estimator.GetFilteredVoltage(), 1e-4);
}

TEST_F(ChargeEstimatorTest, LowHealthWritesTheWarningEachTime)
{
    Init(Sample(7.5F));
    // 50 / 70 = 0.71 stays above the threshold, while 40 / 70 = 0.57 falls below it.
    estimator.SetCurrentChargeWh(50.0F);
    EXPECT_EQ(0U, report->Entries().size());
    estimator.SetCurrentChargeWh(40.0F);
    estimator.SetCurrentChargeWh(40.0F);
    EXPECT_EQ(2, report->CountMessage("Critical battery health, replacement recommended"));
    EXPECT_EQ(57U, estimator.GetBatteryHealthPercent());
    EXPECT_EQ(IReportWriter::kCategoryWarning, report->Entries().front().category);
}

}  // namespace
}  // namespace kesto
