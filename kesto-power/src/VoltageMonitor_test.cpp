/*
 * Checks VoltageMonitor's scaling, its handling of bad raw values and the limits of its self-test,
 * using a fake ADC with a fixed value and a file-based one whose file does not exist.
 */
#include "kesto-power/VoltageMonitor.h"

#include <gtest/gtest.h>

#include "kesto-hal/AdcFake.h"
#include "kesto-hal/AdcIio.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

// With the fake's full scale of 4095 and this factor, the highest possible result is 6.6 V.
VoltageMonitor Monitor(std::vector<float> range = {4.5F, 5.5F})
{
    VoltageMonitor::Config config;
    config.Name = "5V";
    config.Range = std::move(range);
    config.Factor = 6.6F;
    return VoltageMonitor(config);
}

TEST(VoltageMonitorTest, ScalesAndClampsTheRawValue)
{
    struct Case {
        int raw;
        std::optional<float> volts;
    };
    // 5000 lies above full scale and is clamped to 6.6 V; -1 means a failed read and gives no
    // value, unlike 0, which is a valid 0 V. The expected 3103 case repeats the monitor's float
    // operations so that the exact comparison holds.
    for (const Case& c : {Case{4095, 6.6F}, Case{5000, 6.6F}, Case{3103, 3103.0F / 4095.0F * 6.6F}, Case{0, 0.0F},
                          Case{-1, std::nullopt}}) {
        VoltageMonitor monitor = Monitor();
        monitor.Initialize(std::make_shared<AdcFake>(c.raw));
        EXPECT_EQ(c.volts, monitor.GetVoltage()) << c.raw;
    }
}

TEST(VoltageMonitorTest, UnreadableIioFileGivesNoVoltage)
{
    testing::TempDir dir;
    VoltageMonitor monitor = Monitor();
    monitor.Initialize(std::make_shared<AdcIio>(dir / "missing_raw"));
    EXPECT_EQ(std::nullopt, monitor.GetVoltage());
    auto results = std::make_shared<std::vector<SelfTestResult>>();
    monitor.RunSelfTest(results);
    ASSERT_EQ(1U, results->size());
    // A missing reading still adds a result, but a failed one.
    EXPECT_FALSE(results->front().passed);
}

TEST(VoltageMonitorTest, SelfTestBandExcludesTheLowerAndIncludesTheUpperLimit)
{
    struct Case {
        std::vector<float> range;
        bool passed;
    };
    // 4095 reads exactly the factor, 6.6 V.
    for (const Case& c : {Case{{6.0F, 6.6F}, true}, Case{{6.6F, 7.0F}, false}, Case{{}, false}}) {
        VoltageMonitor monitor = Monitor(c.range);
        monitor.Initialize(std::make_shared<AdcFake>(4095));
        auto results = std::make_shared<std::vector<SelfTestResult>>();
        monitor.RunSelfTest(results);
        ASSERT_EQ(1U, results->size());
        EXPECT_EQ("Voltage monitor 5V: 6.60 V", results->front().text);
        EXPECT_EQ(c.passed, results->front().passed);
    }
}

}  // namespace
}  // namespace kesto
