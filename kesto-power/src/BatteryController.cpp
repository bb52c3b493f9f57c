#include "kesto-power/BatteryController.h"

#include "kesto-utils/Log.h"

namespace kesto {

BatteryController::BatteryController(std::shared_ptr<ChargeEstimator> estimator,
                                     std::shared_ptr<BatteryHealthMonitor> healthMonitor) :
    estimator_(std::move(estimator)), healthMonitor_(std::move(healthMonitor))
{
}

void BatteryController::Initialize(ErrorSlot errorSlot, std::shared_ptr<IBatteryCharger> charger,
                                   const Config& config, std::shared_ptr<IJsonFile> batteryStateFile,
                                   std::shared_ptr<IUsbCon> usbConnection, std::shared_ptr<IReportWriter> reportWriter,
                                   std::shared_ptr<VoltageMonitor> thermistor)
{
    errorSlot_ = std::move(errorSlot);
    charger_ = std::move(charger);
    config_ = config;
    batteryStateFile_ = std::move(batteryStateFile);
    usbConnection_ = std::move(usbConnection);
    reportWriter_ = std::move(reportWriter);
    thermistor_ = std::move(thermistor);
    if (!thermistor_) {
        LOG(WARNING) << "No battery temperature channel: the battery temperature is not watched";
    }
    initialized_ = true;
}

void BatteryController::SetCharging(bool charging)
{
    if (charging == charging_) {
        return;
    }
    charging_ = charging;
    observers_.Notify([charging](BatteryControllerObserverInterface& o) { o.ChargingModeChanged(charging); });
}

void BatteryController::RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results)
{
    const bool available = charger_ && charger_->IsAvailable();
    results->push_back({available, available ? "Battery charger: available" : "Battery charger: not available"});
}

}  // namespace kesto
