#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kesto {

// Status flags of the charger chip; valid is false after a failed read.
struct BatteryChargerStatus {
    bool valid = false;
    std::chrono::steady_clock::time_point readTime{};
    bool inputPresent = false;
    bool fastCharging = false;
    bool preCharging = false;
    bool otgOn = false;
    bool inputOverVoltageFault = false;
    bool inputOverCurrentFault = false;
    bool batteryOverCurrentFault = false;
    bool otgOverVoltageFault = false;
    bool otgUnderVoltageFault = false;
};

// Readings of the charger's built-in ADC; valid is false after a failed read.
struct BatteryChargerAdcValues {
    bool valid = false;
    std::chrono::steady_clock::time_point readTime{};
    float inputCurrentLimit = 0.0F;  // A, limit in use
    float vbus = 0.0F;               // V
    float dischargeCurrent = 0.0F;   // A
    float chargeCurrent = 0.0F;      // A
    float cmpin = 0.0F;              // V
    float inputCurrent = 0.0F;       // A
    float vbat = 0.0F;               // V
    float vsys = 0.0F;               // V
};

// The instrument's view of its battery-charger chip.
class IBatteryCharger {
public:
    // The chip's two-bit watchdog-timer field.
    enum class WatchdogSettings : uint8_t {
        Off = 0,
        Seconds5 = 1,
        Seconds88 = 2,
        Seconds175 = 3,
    };

    virtual ~IBatteryCharger() = default;

    // The records live in the charger; unforced reads may return cached values.
    virtual BatteryChargerAdcValues* GetAdcValues(bool force) = 0;
    virtual BatteryChargerStatus* GetStatus(bool force) = 0;
    virtual bool SetLowPowerMode(bool enable) = 0;
    virtual bool SetChargeCurrent(float amperes, bool log) = 0;
    virtual bool SetInputCurrent(float amperes) = 0;
    virtual bool SetLowInputVoltageThreshold(float volts) = 0;
    virtual bool SetMaxChargeVoltage(float volts) = 0;
    virtual bool SetOtg(bool enable, float volts, float amperes) = 0;
    virtual bool SetWatchdog(WatchdogSettings setting) = 0;
    virtual std::string GetDeviceInfo() = 0;
    virtual bool IsAvailable() = 0;
    // While set, the chip is not touched at all.
    virtual void SetReadOnly(bool readOnly) = 0;
};

}  // namespace kesto
