#pragma once

#include <cstdint>
#include <memory>

#include "kesto-power/BatteryStatus.h"
#include "kesto-power/ChargeEstimator.h"
#include "kesto-power/PowerObservers.h"
#include "kesto-power/SystemClock.h"
#include "kesto-utils/IJsonFile.h"

namespace kesto {

// Measures the battery's real capacity by counting the energy charged from a
// low state of charge up to the fully charged fraction, and stores it as
// "currChargeWh" in the battery state file and in the estimator.
class BatteryHealthMonitor : public BatteryControllerObserverInterface {
public:
    struct Config {
        float MaximalSoCToMeasureHealth = 0.5F;
        float FullyChargedSoCFraction = 0.899F;
        bool DiagnosticLog = false;
    };

    BatteryHealthMonitor(std::shared_ptr<IChargeEstimator> estimator, std::shared_ptr<SystemClock> clock);

    void Initialize(const std::shared_ptr<IJsonFile>& batteryStateFile, Config config);
    void SetObserver(const std::shared_ptr<BatteryHealthMonitorInterface>& observer) { observer_ = observer; }

    void ChargingModeChanged(bool charging) override;
    // One step with the battery controller's fresh status.
    void Process(const BatteryStatusInternal& status);
    void DiagnosticLog(const BatteryStatusInternal& status) const;

    bool IsMeasuring() const { return isMeasuring_; }
    float GetInitialSoC() const { return initialSoC_; }
    float GetChargeCounterWh() const { return chargeCounter_; }

private:
    void RestartBaseline();
    void Finish();

    bool isMeasuring_ = false;
    bool counting_ = false;  // the coulomb counter runs since the last baseline
    std::shared_ptr<IChargeEstimator> estimator_;
    std::shared_ptr<SystemClock> clock_;
    // Steady-clock time of the last counting step.
    std::int64_t measurementStart_ = 0;
    float initialSoC_ = 0.0F;
    float chargeCounter_ = 0.0F;  // Wh
    std::shared_ptr<IJsonFile> batteryStateFile_;
    std::shared_ptr<BatteryHealthMonitorInterface> observer_;
    Config settings_{0.0F, 0.0F, false};
};

}  // namespace kesto
