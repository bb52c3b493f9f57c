#pragma once

// Simulated twins of the power hardware, chosen by the composition root when the
// configuration asks for simulated hardware.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kesto-hal/IBatteryCharger.h"
#include "kesto-hal/ILed.h"
#include "kesto-linux/ICpuPowerManager.h"
#include "kesto-linux/IUsbCon.h"

namespace kesto {

// A charger with a small battery model: 1 Ah, half full at the start (7.2 V),
// discharged by the instrument's 0.5 A unless a charge current is set.
class BatteryChargerFake : public IBatteryCharger {
public:
    using NowFunction = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr float kCapacityAs = 3600.0F;
    static constexpr float kSystemLoadA = 0.5F;

    explicit BatteryChargerFake(NowFunction now = &std::chrono::steady_clock::now);

    BatteryChargerAdcValues* GetAdcValues(bool force) override;
    BatteryChargerStatus* GetStatus(bool force) override;
    bool SetLowPowerMode(bool enable) override;
    bool SetChargeCurrent(float amperes, bool log) override;
    bool SetInputCurrent(float amperes) override;
    bool SetLowInputVoltageThreshold(float volts) override;
    bool SetMaxChargeVoltage(float volts) override;
    bool SetOtg(bool enable, float volts, float amperes) override;
    bool SetWatchdog(WatchdogSettings setting) override;
    std::string GetDeviceInfo() override;
    bool IsAvailable() override { return true; }
    void SetReadOnly(bool readOnly) override { readOnly_ = readOnly; }

private:
    bool Stale() const;
    void Step();

    NowFunction now_;
    BatteryChargerStatus status_;
    BatteryChargerAdcValues adcValues_;
    float chargeAs_ = 1800.0F;
    bool readOnly_ = false;
};

// A USB host is always seen.
class UsbConFake : public IUsbCon {
public:
    UsbConFake();
    void ResetDetection() override {}
    bool IsConnected() override { return true; }
};

// Logs the pattern it is asked to show and remembers it.
class LedFake : public ILed {
public:
    void SetLedPattern(LedPattern pattern) override;
    void SetBlinkValue(unsigned value) override { blinkValue_ = value; }
    LedPattern GetLedPattern() const { return pattern_; }
    unsigned GetBlinkValue() const { return blinkValue_; }

private:
    LedPattern pattern_ = LedPattern::LedOff;
    unsigned blinkValue_ = 0;
};

// Logs the mode changes it is asked for and remembers them.
class CpuPowerManagerFake : public ICpuPowerManager {
public:
    void EnablePowerSavingMode() override;
    void ResetToDefaultMode() override;
    void EnablePerformanceMode() override;
    const std::vector<std::string>& GetModes() const { return modes_; }

private:
    std::vector<std::string> modes_;
};

}  // namespace kesto
