/*
 * Gathers power settings into plain config structs that the rest of the program can use without
 * touching JSON. PowerManager::GetConfig is the collecting point: it reads its own values and asks
 * the USB and battery child sections for theirs. Voltage monitors are read separately, from a JSON
 * array. Wrongly typed entries handled here are logged and then dropped or replaced by "not set",
 * so one bad value does not stop the others from loading.
 */
#include "korvan-logic/settings/configuration/PowerManager.h"

#include <exception>

#include "kesto-settings/SettingsJson.h"
#include "kesto-utils/Log.h"

namespace korvan::settings::configuration {

kesto::BatteryController::Config powermanager::BatteryController::GetConfig() const
{
    kesto::BatteryController::Config config;
    config.MaxBatteryChargeCurrentA = GetMaxBatteryChargeCurrentA();
    config.ChargePlugInThresholdPercent = GetChargePlugInThresholdPercent();
    config.RechargeThresholdPercent = GetRechargeThresholdPercent();
    config.BatteryTemperatureChargingMax = GetBatteryTemperatureChargingMax();
    config.TimeBeforeEnableBoostCurrent = GetTimeBeforeEnableBoostCurrent();
    config.FakeFullBatteryLevel = GetFakeFullBatteryLevel();
    config.LowInputVoltageThreshold = GetLowInputVoltageThreshold();
    config.MaxChargeVoltage = GetMaxChargeVoltage();
    // The battery voltage and temperature limits come from the self-test section, not from this
    // one, so changing them there also changes what the controller receives.
    config.MinBatteryVoltage = selfTest_.GetMinBatteryVoltage();
    config.MaxBatteryVoltage = selfTest_.GetMaxBatteryVoltage();
    config.MinBatteryTemperature = selfTest_.GetMinBatteryTemperature();
    config.MaxBatteryTemperature = selfTest_.GetMaxBatteryTemperature();
    config.ChargeEstimatorConfig.ChargePerSamplingWh = chargeEstimator_.GetChargePerSamplingWh();
    config.ChargeEstimatorConfig.MinimalChargeWh = chargeEstimator_.GetMinimalChargeWh();
    config.ChargeEstimatorConfig.CriticalBatteryHealthThreshold = chargeEstimator_.GetCriticalBatteryHealthThreshold();
    // Separate from config.MaxChargeVoltage above: this one is read from the charge estimator
    // section, and the two can differ.
    config.ChargeEstimatorConfig.MaxChargeVoltage = chargeEstimator_.GetMaxChargeVoltage();
    config.HealthMonitorConfig.MaximalSoCToMeasureHealth = healthMonitor_.GetMaximalSoCToMeasureHealth();
    config.HealthMonitorConfig.FullyChargedSoCFraction = healthMonitor_.GetFullyChargedSoCFraction();
    config.HealthMonitorConfig.DiagnosticLog = healthMonitor_.GetDiagnosticLog();
    return config;
}

kesto::IUsbPd::Config powermanager::USBPD::GetConfig() const
{
    // Values are matched by position, so this order must follow kesto::IUsbPd::Config. The two
    // paths, like the two currents, sit side by side and could be swapped without a type error.
    return {GetPowerSupplyPath(), GetTypeCPath(), GetNonPDInputCurrentA(), GetNonPDInputBoostCurrentA()};
}

std::vector<VoltageMonitorConfig> VoltageMonitorList::GetMonitors() const
{
    std::vector<VoltageMonitorConfig> monitors;
    // A missing section or one that is not an array yields an empty list without a log entry.
    if (section_ == nullptr || !section_->isArray()) {
        return monitors;
    }
    for (Json::ArrayIndex i = 0; i < section_->size(); ++i) {
        const Json::Value element = (*section_)[i];
        // The try block sits inside the loop so that a conversion error costs only this element.
        // The monitor is appended last, after its fields have converted, so no half-filled entry
        // reaches the list.
        try {
            VoltageMonitorConfig monitor;
            monitor.name = element["Name"].asString();
            for (const Json::Value& limit : element["Range"]) {
                monitor.range.push_back(kesto::SettingsJson<float>::FromJson(limit));
            }
            monitor.adcIioPath = element["AdcIioPath"].asString();
            monitor.factor = kesto::SettingsJson<float>::FromJson(element["Factor"]);
            // Optional keys: when absent, the member keeps the default from VoltageMonitorConfig.
            if (element.isMember("Simulate")) {
                monitor.simulate = element["Simulate"].asBool();
            }
            if (element.isMember("SimulatedAdcValue")) {
                monitor.simulatedAdcValue = element["SimulatedAdcValue"].asInt();
            }
            monitors.push_back(std::move(monitor));
        } catch (const std::exception&) {
            LOG(ERROR) << "Configuration value " << name_ << "[" << i << "] has the wrong type <- skipped";
        }
    }
    return monitors;
}

// Returns nullopt for "no delay configured", which differs from a configured 0. For example, 30
// gives 30, while -5 or the text "30" makes asUInt throw and ends as nullopt.
std::optional<unsigned> PowerManager::GetRtcShutdownDelaySeconds() const
{
    const Json::Value value = GetOrSetDefault("RtcShutdownDelaySeconds", Json::Value());
    if (value.isNull()) {
        return std::nullopt;
    }
    try {
        return value.asUInt();
    } catch (const std::exception&) {
        LOG(ERROR) << "Configuration value " << ChildName(name_, "RtcShutdownDelaySeconds")
                   << " has the wrong type <- no shut-down delay";
        // Record the fault before overwriting the value with null. After that, later reads take
        // the null branch above and do not report the same fault again.
        TypeFaultRecorder::Record(ChildName(name_, "RtcShutdownDelaySeconds"), "a number, not negative");
        (*section_)["RtcShutdownDelaySeconds"] = Json::Value();
        return std::nullopt;
    }
}

PowerManagerConfig PowerManager::GetConfig() const
{
    PowerManagerConfig config;
    config.usb0Counter = usbConnection_.GetDetectionCounter0();
    config.usb1Counter = usbConnection_.GetDetectionCounter1();
    config.processPeriodS = GetProcessPeriodS();
    config.processLogIntervalS = GetProcessLogIntervalS();
    config.diagnosticLog = GetDiagnosticLog();
    config.simulateTimer = GetSimulateTimer();
    config.minBatChargeCalibPercent = GetMinBatChargeCalibPercent();
    config.batteryLogFile = GetBatteryLogFile();
    config.batteryChargerI2c = GetBatteryChargerI2c();
    config.batteryChargerI2cAddress = GetBatteryChargerI2cAddress();
    config.batteryChargerI2cAddressAlternative = GetBatteryChargerI2cAddressAlternative();
    // Although this method is const, this call can log, record a fault and reset the stored
    // setting when the value is unusable.
    config.rtcShutdownDelaySeconds = GetRtcShutdownDelaySeconds();
    config.ledPath = GetLedPath();
    config.sysfsRoot = GetSysfsRoot();
    config.batteryController = batteryController_.GetConfig();
    config.usbPd = usbPd_.GetConfig();
    return config;
}

}  // namespace korvan::settings::configuration
