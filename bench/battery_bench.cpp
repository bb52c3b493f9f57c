// One process step of the battery controller against a bare estimator update of
// the same sample; the step runs every 2 s on the main loop.
#include <benchmark/benchmark.h>

#include "kesto-power/BatteryController.h"

namespace {

// A charger whose every reading is a new one, so each step filters a sample.
class FreshCharger : public kesto::IBatteryCharger {
public:
    FreshCharger()
    {
        // The readings stay the same throughout; only the time of reading moves on.
        adc_.valid = true;
        adc_.vbat = 7.6F;
        adc_.cmpin = 1.32F;
        status_.valid = true;
    }
    kesto::BatteryChargerAdcValues* GetAdcValues(bool) override
    {
        // Time advances with each call, not with each process step, and the argument is ignored.
        // The pointer refers to the one member, so values fetched earlier change with the next
        // call.
        adc_.readTime += std::chrono::seconds(2);
        return &adc_;
    }
    kesto::BatteryChargerStatus* GetStatus(bool) override { return &status_; }
    // The setters report success and store nothing, so no command of the controller alters the
    // next reading.
    bool SetLowPowerMode(bool) override { return true; }
    bool SetChargeCurrent(float, bool) override { return true; }
    bool SetInputCurrent(float) override { return true; }
    bool SetLowInputVoltageThreshold(float) override { return true; }
    bool SetMaxChargeVoltage(float) override { return true; }
    bool SetOtg(bool, float, float) override { return true; }
    bool SetWatchdog(WatchdogSettings) override { return true; }
    std::string GetDeviceInfo() override { return "bench"; }
    bool IsAvailable() override { return true; }
    void SetReadOnly(bool) override {}

private:
    kesto::BatteryChargerAdcValues adc_;
    kesto::BatteryChargerStatus status_;
};

void BM_BatteryControllerProcess(benchmark::State& state)
{
    // Monitor and controller share this one estimator, so the measured step works on the same
    // state in both.
    auto estimator = std::make_shared<kesto::ChargeEstimator>();
    auto monitor = std::make_shared<kesto::BatteryHealthMonitor>(estimator, nullptr);
    kesto::BatteryController controller(estimator, monitor);
    controller.Initialize({}, std::make_shared<FreshCharger>(), {}, nullptr, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        controller.Process();
    }
    benchmark::DoNotOptimize(controller.GetStatus()->stateOfChargePercent);
}

void BM_ChargeEstimatorUpdate(benchmark::State& state)
{
    kesto::ChargeEstimator estimator;
    // The estimator starts from a sample at time 0, which makes the first update one full step
    // later.
    kesto::BatterySample sample{true, 0, 7.6F, 0.0F};
    estimator.Initialize(sample, {}, nullptr, 0.12F, 70.0F, 70.0F);
    for (auto _ : state) {
        // 2,000,000,000 is 2 s in nanoseconds, the same step FreshCharger takes: the updates see
        // 2, 4, 6 s and so on. Without it the sample would keep its old time.
        sample.readTime += 2'000'000'000;
        estimator.Update(sample);
    }
    benchmark::DoNotOptimize(estimator.GetFilteredVoltage());
}

}  // namespace

// No unit is set, so both results are shown in nanoseconds, the library's default.
BENCHMARK(BM_BatteryControllerProcess);
BENCHMARK(BM_ChargeEstimatorUpdate);
