#pragma once

#include <chrono>
#include <string>

#include "kesto-hal/IBatteryCharger.h"

namespace kesto::testing {

// A charger chip whose readings the test sets. A charge current above 0 makes
// it charge while input power is present, 0 stops it; each Step moves its
// measurement time on by the process period, as a fresh chip reading would.
class ScriptedCharger : public IBatteryCharger {
public:
    ScriptedCharger()
    {
        adc.valid = true;
        adc.vbat = 7.5F;
        adc.cmpin = 1.32F;  // 25 degrees Celsius without a thermistor channel
        status.valid = true;
    }

    void Step()
    {
        now += std::chrono::seconds(2);
        adc.readTime = now;
        status.readTime = now;
    }

    BatteryChargerAdcValues* GetAdcValues(bool) override { return &adc; }
    BatteryChargerStatus* GetStatus(bool) override { return &status; }
    bool SetLowPowerMode(bool enable) override
    {
        lowPower = enable;
        return acceptWrites;
    }
    bool SetChargeCurrent(float amperes, bool) override
    {
        if (!acceptWrites) {
            return false;
        }
        chargeCurrent = amperes;
        status.fastCharging = amperes > 0.0F && status.inputPresent;
        ++chargeCurrentWrites;
        return true;
    }
    bool SetInputCurrent(float amperes) override
    {
        inputCurrent = amperes;
        return acceptWrites;
    }
    bool SetLowInputVoltageThreshold(float) override { return acceptWrites; }
    bool SetMaxChargeVoltage(float) override { return acceptWrites; }
    bool SetOtg(bool, float, float) override { return acceptWrites; }
    bool SetWatchdog(WatchdogSettings) override { return acceptWrites; }
    std::string GetDeviceInfo() override { return deviceInfo; }
    bool IsAvailable() override { return !deviceInfo.empty(); }
    void SetReadOnly(bool readOnly) override { acceptWrites = !readOnly; }

    BatteryChargerAdcValues adc;
    BatteryChargerStatus status;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    bool acceptWrites = true;
    bool lowPower = false;
    float chargeCurrent = 0.0F;
    float inputCurrent = 0.0F;
    int chargeCurrentWrites = 0;
    std::string deviceInfo = "scripted charger";
};

}  // namespace kesto::testing
