/*
 * Declares the controller that ties the battery charger, the charge estimator, the health monitor
 * and the thermistor together and holds the charging state between steps. Construction supplies
 * only the estimator and the health monitor; the charger, the settings and the remaining parts
 * follow with Initialize. After that Process is called periodically, while the other methods
 * change permissions and limits or start and stop a charge. Readers share one status object
 * through GetStatus, and errors leave through the slot given to Initialize.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-hal/IBatteryCharger.h"
#include "kesto-linux/IUsbCon.h"
#include "kesto-power/BatteryHealthMonitor.h"
#include "kesto-power/BatteryStatus.h"
#include "kesto-power/ChargeEstimator.h"
#include "kesto-power/PowerObservers.h"
#include "kesto-power/VoltageMonitor.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/SelfTest.h"

namespace kesto {

// Decides when the battery is charged and keeps the battery status the rest of
// the instrument reads. Stepped by the power manager every process period.
class BatteryController : public ISelfTestable {
public:
    // The member defaults apply until other settings are given, so GetConfig returns usable values
    // even on a new object.
    struct Config {
        float MaxBatteryChargeCurrentA = 1.0F;
        std::uint32_t ChargePlugInThresholdPercent = 95;
        std::uint32_t RechargeThresholdPercent = 85;
        // No charge starts above it, and a running one stops, until the battery
        // has cooled kChargingTemperatureHysteresis below it.
        float BatteryTemperatureChargingMax = 45.0F;
        std::uint32_t TimeBeforeEnableBoostCurrent = 5;
        bool FakeFullBatteryLevel = false;
        float LowInputVoltageThreshold = 4.5F;
        float MaxChargeVoltage = 8.35F;
        float MinBatteryVoltage = 6.0F;
        float MaxBatteryVoltage = 8.3F;
        float MinBatteryTemperature = 10.0F;
        float MaxBatteryTemperature = 50.0F;
        IChargeEstimator::Config ChargeEstimatorConfig;
        BatteryHealthMonitor::Config HealthMonitorConfig;
    };
    using ErrorSlot = sigc::slot<void(ErrorCode)>;

    static constexpr float kMaximalInputCurrent = 6.4F;
    // Also the starting value of inputCurrentLimit_: a new controller reports a limit of 0.05 A,
    // not zero.
    static constexpr float kMinimalInputCurrent = 0.05F;
    static constexpr float kMinimalChargingPower = 2.5F;
    // Absolute zero in degrees Celsius, which no battery can reach, so it cannot be mistaken for a
    // reading. Test for it before any range check: it lies below MinBatteryTemperature and would
    // otherwise pass for a very cold battery.
    static constexpr float kMissingTemperature = -273.15F;
    // With the default maximum of 45.0 a charge stopped for warmth may start again only after
    // cooling to 43.0, which prevents rapid switching around the limit.
    static constexpr float kChargingTemperatureHysteresis = 2.0F;

    // The casts keep the numbers as they are, sign included: the two codes for starting and
    // stopping are positive, the two for the battery's condition negative. Compare with the
    // constants, not with the sign.
    static constexpr ErrorCode kErrorUnableToStartCharging = static_cast<ErrorCode>(11671);
    static constexpr ErrorCode kErrorUnableToStopCharging = static_cast<ErrorCode>(11681);
    static constexpr ErrorCode kErrorTemperatureOutOfBounds = static_cast<ErrorCode>(-11385);
    static constexpr ErrorCode kErrorBatteryNotConnected = static_cast<ErrorCode>(-11471);

    BatteryController(std::shared_ptr<IChargeEstimator> estimator, std::shared_ptr<BatteryHealthMonitor> healthMonitor);

    void Initialize(ErrorSlot errorSlot, std::shared_ptr<IBatteryCharger> charger, const Config& config,
                    std::shared_ptr<IJsonFile> batteryStateFile, std::shared_ptr<IUsbCon> usbConnection,
                    std::shared_ptr<IReportWriter> reportWriter, std::shared_ptr<VoltageMonitor> thermistor);
    // Depends on the charger alone, which a new object does not have; it says nothing about the
    // other parts passed to Initialize.
    bool IsInitialized() const { return charger_ != nullptr; }

    void Process();
    // Never null, and valid as long as the controller lives. The pointer leads to the live status,
    // not to a copy, so later changes show through it and writes by the caller alter the
    // controller's own state.
    BatteryStatusInternal* GetStatus() { return &status_; }

    // Only sets the permission, which is off in a new object; the charger is not accessed here.
    void EnableCharging() { chargingEnabled_ = true; }
    bool DisableCharging();
    void EnterLowPowerMode();
    void LeaveLowPowerMode();
    void SetMaxInputCurrent(float limit, float boost);
    // Stores the flag in both directions, so passing false withdraws an earlier notice.
    void SetPowerInputChanged(bool changed) { powerInputChanged_ = changed; }
    bool StartCharging();
    bool StopCharging(bool force);
    void BlockChargerWrites();
    void UnblockChargerWrites();

    // The charger's raw battery voltage; -1.0 when the measurement failed.
    float GetBatteryVoltage(bool force);
    // Degrees Celsius; -273.15 without a sensor reading.
    float GetBatteryTemperature(bool force);
    void SetBatteryResistance(float ohm);

    void AddObserver(const std::shared_ptr<BatteryControllerObserverInterface>& observer);

    void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) override;
    void LogChargerDiagnosticData();

    // Null until a charger has been set. The caller shares ownership, so a kept pointer holds the
    // charger alive beyond the controller.
    std::shared_ptr<IBatteryCharger> GetBatteryCharger() const { return charger_; }
    // Refers to the controller's own settings; copy them if they must outlive it.
    const Config& GetConfig() const { return config_; }
    bool IsChargingEnabled() const { return chargingEnabled_; }
    int GetBoostCountdown() const { return boostCountdown_; }
    float GetInputCurrentLimit() const { return inputCurrentLimit_; }
    float GetBoostInputCurrent() const { return boostInputCurrent_; }

    // Temperature of the thermistor from its voltage across the divider.
    static float ThermistorTemperature(float volts);

private:
    BatterySample MakeSample(const BatteryChargerAdcValues& measurement) const;
    bool ChargerAllowsCharging(const BatteryChargerStatus& status) const;
    void RefreshChargeCurrent();
    // Returns a reference, so changes made through it go into the state itself and not into a
    // copy.
    Json::Value& BatteryState();
    void Audit(const std::string& message);
    void ReportCode(ErrorCode code);

    std::shared_ptr<IBatteryCharger> charger_;
    std::shared_ptr<IChargeEstimator> estimator_;
    std::shared_ptr<BatteryHealthMonitor> healthMonitor_;
    bool chargingEnabled_ = false;
    bool powerInputChanged_ = false;
    BatteryStatusInternal status_;
    std::shared_ptr<IJsonFile> batteryStateFile_;
    std::shared_ptr<IReportWriter> reportWriter_;
    std::shared_ptr<IUsbCon> usbConnection_;
    std::shared_ptr<VoltageMonitor> thermistor_;
    // Signed, unlike TimeBeforeEnableBoostCurrent, so that the starting value of -1 stays distinct
    // from every count from 0 upwards.
    int boostCountdown_ = -1;
    float inputCurrentLimit_ = kMinimalInputCurrent;
    float boostInputCurrent_ = 0.0F;
    Config config_;
    bool fakeFullBattery_ = false;
    BatteryChargerAdcValues fakeMeasurement_;
    ChargingModeSignal chargingModeSignal_;
    ErrorSlot errorSlot_;
    bool temperatureErrorReported_ = false;
    // The hysteresis needs this memory because the temperature alone does not decide between the
    // two limits. With the defaults, 44.0 permits charging while the battery warms up from 40.0,
    // but not while it cools down from 46.0.
    bool chargingTooWarm_ = false;
    // Stands in for the battery state when no file is given.
    Json::Value ownState_;
};

}  // namespace kesto
