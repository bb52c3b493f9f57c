/*
 * Runs the monitor through whole charging cycles in simulated hours. A hand-set clock, a scripted
 * state of charge and a stub for the head feed it, while the health arithmetic and the JSON file
 * are the real ones. Each test arms a measurement with ChargingModeChanged and advances it with
 * Hour, then checks the counter, the measuring flag or what has reached the disk.
 */
#include "kesto-power/BatteryHealthMonitor.h"

#include <fstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

// Nanoseconds. The LL suffix makes the product 64 bits wide; 3.6e12 does not fit into 32.
constexpr std::int64_t kHour = 3600LL * 1000 * 1000 * 1000;

// Wall and steady time are separate fields, so a test can move one without the other.
class ManualClock : public SystemClock {
public:
    DateTime Now() const override { return wall; }
    std::int64_t SteadyNanoseconds() const override { return steady; }
    DateTime wall = 1'790'000'000;
    std::int64_t steady = kHour;
};

// The estimator with a state of charge the test sets.
class ScriptedEstimator : public ChargeEstimator {
public:
    // The base class derives its percentage from this virtual call, so the percentage follows the
    // scripted value too.
    float GetStateOfChargeFraction() override { return soc; }
    float soc = 0.299F;
};

// Starts as not ready, the state in which the monitor counts energy.
class HeadStub : public BatteryHealthMonitorInterface {
public:
    bool IsNotReady() override { return notReady; }
    bool notReady = true;
};

class BatteryHealthMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Maximum and current charge are both 70 Wh, so the health starts at 1 and the lower bound
        // of a result is 35 Wh.
        estimator->Initialize({true, 1, 7.0F, 0.0F}, IChargeEstimator::Config{}, report, 0.12F, 70.0F, 70.0F);
        file->SetWritableFile(dir / "instrument-battery-state.json");
        monitor.Initialize(file, BatteryHealthMonitor::Config{});
        monitor.SetObserver(head);
    }

    // One process step an hour later, charging with watts.
    void Hour(float soc, float watts)
    {
        // Time moves before Process runs, so the step counts the hour that has just passed with
        // the watts given here.
        clock->steady += kHour;
        estimator->soc = soc;
        BatteryStatusInternal status;
        status.correctedBatteryVoltage = 8.0F;
        status.batteryCurrent = watts / 8.0F;
        monitor.Process(status);
    }

    // Reads the file anew, so a value that was set in memory but not written would be noticed.
    Json::Value OnDisk() const
    {
        Json::Value root;
        std::ifstream in(dir / "instrument-battery-state.json");
        in >> root;
        return root;
    }

    // Declared first and therefore destroyed last, after the objects that use the directory.
    testing::TempDir dir;
    std::shared_ptr<testing::RecordingReportWriter> report = std::make_shared<testing::RecordingReportWriter>();
    std::shared_ptr<ScriptedEstimator> estimator = std::make_shared<ScriptedEstimator>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<JsonFile> file = std::make_shared<JsonFile>(nullptr);
    std::shared_ptr<HeadStub> head = std::make_shared<HeadStub>();
    // Must follow estimator and clock, which its initializer reads.
    BatteryHealthMonitor monitor{estimator, clock};
};

// The three counted hours cover 0.6 of the charge, from 0.299 on. 10 W give 30 / 0.6 = 50 Wh, 6 W
// give 30 Wh and are raised to 35, and 16 W give 80 Wh, which is kept although it exceeds 70.
TEST_F(BatteryHealthMonitorTest, CountedEnergyGivesTheCapacityWithItsLowerBound)
{
    struct Case {
        float watts;  // over three hours
        double capacity;
    };
    for (const Case& c : {Case{10.0F, 50.0}, Case{6.0F, 35.0}, Case{16.0F, 80.0}}) {
        // The cases share one monitor, so the charge has to drop below the limit again before the
        // next start.
        estimator->soc = 0.299F;
        monitor.ChargingModeChanged(true);
        ASSERT_TRUE(monitor.IsMeasuring());
        testing::LogCapture log;
        Hour(0.4F, c.watts);
        Hour(0.6F, c.watts);
        Hour(0.85F, c.watts);
        EXPECT_TRUE(monitor.IsMeasuring());
        EXPECT_EQ(log.Count("Run coulomb counter"), 1) << "said when counting starts, not at every poll";
        Hour(0.9F, c.watts);  // past the fully charged fraction: finished, not counted
        EXPECT_FALSE(monitor.IsMeasuring());
        EXPECT_NEAR(c.capacity, OnDisk()["BatteryState"]["currChargeWh"].asDouble(), 1e-3) << c.watts;
        EXPECT_TRUE(OnDisk()["BatteryState"]["BatteryCapTimestamp"].isString());
        EXPECT_NEAR(c.capacity / 70.0, estimator->GetBatteryHealth(), 1e-4);
    }
}

TEST_F(BatteryHealthMonitorTest, WallClockStepDoesNotCount)
{
    monitor.ChargingModeChanged(true);
    Hour(0.4F, 10.0F);
    clock->wall += 3600;  // the clock is set an hour on, no time passes
    // Steady time has not moved since the last step: 0 ms elapsed add nothing, whatever the power.
    monitor.Process(BatteryStatusInternal{true, true, true, false, false, 0, 0, 25.0F, 0, 0.12F, 100, 5.0F, 1.0F,
                                          8.0F, 8.0F, 1.25F});
    EXPECT_NEAR(10.0F, monitor.GetChargeCounterWh(), 1e-3);
}

TEST_F(BatteryHealthMonitorTest, StartsOnlyBelowTheMeasuringLimitAndEndsWithCharging)
{
    // The limit itself does not qualify, since the comparison is strict.
    estimator->soc = 0.5F;
    monitor.ChargingModeChanged(true);
    EXPECT_FALSE(monitor.IsMeasuring());
    estimator->soc = 0.49F;
    monitor.ChargingModeChanged(true);
    EXPECT_TRUE(monitor.IsMeasuring());
    Hour(0.6F, 10.0F);
    monitor.ChargingModeChanged(false);
    EXPECT_FALSE(monitor.IsMeasuring());
    Hour(0.95F, 10.0F);
    // The file is written on finishing only, so its absence shows that the later step at 0.95
    // produced no result.
    EXPECT_FALSE(std::filesystem::exists(dir / "instrument-battery-state.json"));
}

TEST_F(BatteryHealthMonitorTest, ReadyHeadAbandonsTheMeasurementAboveTheLimit)
{
    monitor.ChargingModeChanged(true);
    head->notReady = false;
    // Below the limit the ready head just restarts the baseline; the step at 0.55 then drops the
    // measurement.
    Hour(0.4F, 10.0F);
    EXPECT_FLOAT_EQ(0.0F, monitor.GetChargeCounterWh());
    EXPECT_TRUE(monitor.IsMeasuring());
    Hour(0.55F, 10.0F);
    EXPECT_FALSE(monitor.IsMeasuring());
}

}  // namespace
}  // namespace kesto
