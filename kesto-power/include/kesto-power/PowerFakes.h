#pragma once

// Simulated twins of the power hardware, chosen by the composition root when the
// configuration asks for simulated hardware.

#include <memory>
#include <string>
#include <vector>

#include "kesto-hal/IBatteryCharger.h"
#include "kesto-hal/ILed.h"
#include "kesto-linux/ICpuPowerManager.h"
#include "kesto-linux/IUsbCon.h"

namespace kesto {

// A charger that always answers and accepts every setting.
class BatteryChargerFake : public IBatteryCharger {
public:
    BatteryChargerAdcValues* GetAdcValues(bool) override { return &adcValues_; }
    BatteryChargerStatus* GetStatus(bool) override { return &status_; }
    bool SetLowPowerMode(bool) override { return true; }
    bool SetChargeCurrent(float, bool) override { return true; }
    bool SetInputCurrent(float) override { return true; }
    bool SetLowInputVoltageThreshold(float) override { return true; }
    bool SetMaxChargeVoltage(float) override { return true; }
    bool SetOtg(bool, float, float) override { return true; }
    bool SetWatchdog(WatchdogSettings) override { return true; }
    std::string GetDeviceInfo() override { return "Simulated battery charger"; }
    bool IsAvailable() override { return true; }
    void SetReadOnly(bool) override {}

private:
    BatteryChargerAdcValues adcValues_{true, {}, 0.5F, 5.0F, 0.0F, 0.0F, 0.0F, 0.0F, 7.6F, 7.6F};
    BatteryChargerStatus status_{true};
};

// No USB host is ever seen.
class UsbConFake : public IUsbCon {
public:
    void ResetDetection() override { connected_ = false; }
    bool IsConnected() override { return connected_; }
    void SetConnected(bool connected) { connected_ = connected; }

private:
    bool connected_ = false;
};

// Remembers what it was asked to show.
class LedFake : public ILed {
public:
    void SetLedPattern(LedPattern pattern) override { pattern_ = pattern; }
    void SetBlinkValue(unsigned value) override { blinkValue_ = value; }
    LedPattern GetLedPattern() const { return pattern_; }
    unsigned GetBlinkValue() const { return blinkValue_; }

private:
    LedPattern pattern_ = LedPattern::LedOff;
    unsigned blinkValue_ = 0;
};

// Counts the mode changes it was asked for.
class CpuPowerManagerFake : public ICpuPowerManager {
public:
    void EnablePowerSavingMode() override { modes_.push_back("powersave"); }
    void ResetToDefaultMode() override { modes_.push_back("conservative"); }
    void EnablePerformanceMode() override { modes_.push_back("performance"); }
    const std::vector<std::string>& GetModes() const { return modes_; }

private:
    std::vector<std::string> modes_;
};

}  // namespace kesto
