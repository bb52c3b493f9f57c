#pragma once

#include <memory>

#include "kesto-power/ChargeEstimator.h"
#include "kesto-power/PowerObservers.h"
#include "kesto-power/SystemClock.h"

namespace kesto {

// Stand-in until the battery health measurement is built: keeps its estimator,
// its clock and the object asked before a measurement.
class BatteryHealthMonitor {
public:
    BatteryHealthMonitor(std::shared_ptr<ChargeEstimator> estimator, std::shared_ptr<SystemClock> clock) :
        estimator_(std::move(estimator)), clock_(std::move(clock))
    {
    }

    void SetObserver(std::shared_ptr<BatteryHealthMonitorInterface> observer) { observer_ = std::move(observer); }
    std::shared_ptr<BatteryHealthMonitorInterface> GetObserver() const { return observer_; }

private:
    std::shared_ptr<ChargeEstimator> estimator_;
    std::shared_ptr<SystemClock> clock_;
    std::shared_ptr<BatteryHealthMonitorInterface> observer_;
};

}  // namespace kesto
