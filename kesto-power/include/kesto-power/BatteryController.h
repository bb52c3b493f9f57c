#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-hal/IBatteryCharger.h"
#include "kesto-linux/IUsbCon.h"
#include "kesto-power/BatteryHealthMonitor.h"
#include "kesto-power/ChargeEstimator.h"
#include "kesto-power/PowerObservers.h"
#include "kesto-power/VoltageMonitor.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/SelfTest.h"

namespace kesto {

// Stand-in until the battery management is built: keeps what it is initialised
// with, reports charging-mode changes to its observers and checks in its
// self-test that the charger answers.
class BatteryController : public ISelfTestable {
public:
    struct Config {
        float maxChargeCurrentA = 0;
        unsigned chargePlugInThresholdPercent = 0;
        unsigned rechargeThresholdPercent = 0;
        float temperatureChargingMax = 0;
        unsigned timeBeforeEnableBoostCurrent = 0;
        bool fakeFullBatteryLevel = false;
        float lowInputVoltageThreshold = 0;
        float maxChargeVoltage = 0;
        float minBatteryVoltage = 0;
        float maxBatteryVoltage = 0;
        float minBatteryTemperature = 0;
        float maxBatteryTemperature = 0;
        float chargePerSamplingWh = 0;
        float criticalBatteryHealthThreshold = 0;
        float minimalChargeWh = 0;
        float estimatorMaxChargeVoltage = 0;
        float maximalSoCToMeasureHealth = 0;
        float fullyChargedSoCFraction = 0;
        bool healthDiagnosticLog = false;
    };
    using ErrorSlot = sigc::slot<void(ErrorCode)>;

    BatteryController(std::shared_ptr<ChargeEstimator> estimator, std::shared_ptr<BatteryHealthMonitor> healthMonitor);

    void Initialize(ErrorSlot errorSlot, std::shared_ptr<IBatteryCharger> charger, const Config& config,
                    std::shared_ptr<IJsonFile> batteryStateFile, std::shared_ptr<IUsbCon> usbConnection,
                    std::shared_ptr<IReportWriter> reportWriter, std::shared_ptr<VoltageMonitor> thermistor);
    bool IsInitialized() const { return initialized_; }

    // The charging-mode signal.
    void ConnectObserver(const std::shared_ptr<BatteryControllerObserverInterface>& observer)
    {
        observers_.Connect(observer);
    }
    void SetCharging(bool charging);
    bool IsCharging() const { return charging_; }

    std::shared_ptr<IBatteryCharger> GetBatteryCharger() const { return charger_; }
    const Config& GetConfig() const { return config_; }

    void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) override;

private:
    std::shared_ptr<ChargeEstimator> estimator_;
    std::shared_ptr<BatteryHealthMonitor> healthMonitor_;
    ErrorSlot errorSlot_;
    std::shared_ptr<IBatteryCharger> charger_;
    Config config_;
    std::shared_ptr<IJsonFile> batteryStateFile_;
    std::shared_ptr<IUsbCon> usbConnection_;
    std::shared_ptr<IReportWriter> reportWriter_;
    std::shared_ptr<VoltageMonitor> thermistor_;
    ObserverList<BatteryControllerObserverInterface> observers_;
    bool initialized_ = false;
    bool charging_ = false;
};

}  // namespace kesto
