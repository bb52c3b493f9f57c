#pragma once

namespace kesto {

// Battery figures as the application and the web see them.
struct BatterySnapshot {
    float voltage = 0.0F;         // V, internal resistance compensated
    float current = 0.0F;         // A, positive while charging
    float temperature = 0.0F;     // degrees Celsius
    float charge = 0.0F;          // percent
    unsigned batteryHealth = 0;   // percent
    unsigned criticalBatteryHealth = 0;  // percent
};

// The one way the application reaches power management. Every event operation
// answers true when the power-state machine accepted the event.
class IPowerManager {
public:
    virtual ~IPowerManager() = default;

    virtual bool StartSampling() = 0;
    virtual bool EndSampling() = 0;
    virtual bool IsSampling() = 0;
    virtual bool IsPowerOffWithPower() = 0;
    virtual bool IsStandby() = 0;
    virtual bool IsStandbyWithPower() = 0;
    virtual bool StartCalibration() = 0;
    virtual bool EndCalibration() = 0;
    virtual bool IsCalibrating() = 0;
    // Re-reads the power input and updates the attached state.
    virtual void UpdatePowerInputConfiguration() = 0;
    // Fraction 0.0 to 1.0.
    virtual float GetStateOfCharge() = 0;
    // A fresh measurement in volts; -1.0 when it failed.
    virtual float GetBatteryVoltage() = 0;
    virtual unsigned GetSamplingsLeft() = 0;
    virtual bool IsCharging() = 0;
    virtual bool IsChargingWithPower() = 0;
    // The instrument is supplied from outside (freshly read).
    virtual bool IsPowerSourceAttached() = 0;
    virtual bool IsPowerEnableHigh() = 0;
    virtual void SimulatePowerEnable() = 0;
    virtual bool SwitchToOn() = 0;
    virtual bool SwitchToStandbyWithPower() = 0;
    virtual bool SwitchToStandby() = 0;
    virtual bool SwitchToPowerOff() = 0;
    virtual bool SwitchToPowerOffWithPower() = 0;
    virtual BatterySnapshot GetBatteryData() = 0;
};

}  // namespace kesto
