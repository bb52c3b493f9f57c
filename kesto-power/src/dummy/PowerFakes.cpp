/*
 * Simulates the power hardware in memory: a charger with a battery model, an LED and a CPU mode
 * switch. The charger advances its battery only when values are read, using the time passed on the
 * injected clock since the last step. The setters change the currents used by the next step, and
 * in read-only mode they refuse.
 */
#include "kesto-power/PowerFakes.h"

#include <algorithm>

#include "kesto-power/StatusLedController.h"
#include "kesto-utils/Log.h"

namespace kesto {

BatteryChargerFake::BatteryChargerFake(NowFunction now) : now_(std::move(now))
{
    const auto start = now_();
    status_.valid = true;
    status_.readTime = start;
    status_.inputPresent = true;
    adcValues_.valid = true;
    adcValues_.readTime = start;
    adcValues_.inputCurrentLimit = 1.0F;
    adcValues_.vbus = 5.0F;
    adcValues_.dischargeCurrent = 0.0F;
    adcValues_.cmpin = 1.0F;
}

// Values exactly one second old still count as fresh.
bool BatteryChargerFake::Stale() const
{
    return now_() - adcValues_.readTime > std::chrono::seconds(1);
}

// Adds current times elapsed seconds to the stored charge and derives the voltages from it. The
// elapsed time has to be taken before readTime is overwritten.
void BatteryChargerFake::Step()
{
    const auto now = now_();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - adcValues_.readTime).count();
    const float dt = static_cast<float>(elapsedMs) / 1000.0F;
    adcValues_.readTime = now;
    adcValues_.valid = !readOnly_;
    // Positive while charging, negative while the battery feeds the system.
    const float current = adcValues_.chargeCurrent > 0.0F ? adcValues_.chargeCurrent : -adcValues_.dischargeCurrent;
    // A full battery takes no more charge, an empty one gives none.
    chargeAs_ = std::clamp(chargeAs_ + current * dt, 0.0F, kCapacityAs);
    // Maps empty to 6.0 V and full to 8.4 V; half the capacity gives 7.2 V.
    adcValues_.vbat = 6.0F + chargeAs_ / kCapacityAs * 2.4F;
    adcValues_.vsys = adcValues_.vbat;
    // Power balance between battery side and input. When the battery carries the whole system
    // load, current is -kSystemLoadA and the input current comes out as 0.
    adcValues_.inputCurrent = (current + kSystemLoadA) * adcValues_.vbat / adcValues_.vbus;
}

// Within a second of the last step an unforced read returns the same values and does not move the
// battery model.
BatteryChargerAdcValues* BatteryChargerFake::GetAdcValues(bool force)
{
    if (force || Stale()) {
        Step();
    }
    return &adcValues_;
}

BatteryChargerStatus* BatteryChargerFake::GetStatus(bool force)
{
    status_.valid = !readOnly_;
    if (force || Stale()) {
        status_.readTime = now_();
    }
    return &status_;
}

// Enabling stops charging; disabling does not bring the earlier current back, so it has to be set
// again.
bool BatteryChargerFake::SetLowPowerMode(bool enable)
{
    if (readOnly_) {
        return false;
    }
    if (enable) {
        SetChargeCurrent(0.0F, false);
        SetOtg(false, 5.0F, 0.0F);
    }
    return true;
}

bool BatteryChargerFake::SetChargeCurrent(float amperes, bool)
{
    if (readOnly_) {
        return false;
    }
    adcValues_.chargeCurrent = amperes;
    // With input power the system runs from it: a battery that is not charged
    // holds its charge instead of feeding the system.
    adcValues_.dischargeCurrent = amperes == 0.0F && !status_.inputPresent ? kSystemLoadA : 0.0F;
    status_.fastCharging = amperes != 0.0F;
    return true;
}

bool BatteryChargerFake::SetInputCurrent(float amperes)
{
    if (readOnly_) {
        return false;
    }
    adcValues_.inputCurrentLimit = amperes;
    return true;
}

// This and the next setters store nothing; their answer only tells whether the charger accepts
// writes.
bool BatteryChargerFake::SetLowInputVoltageThreshold(float)
{
    return !readOnly_;
}

bool BatteryChargerFake::SetMaxChargeVoltage(float)
{
    return !readOnly_;
}

bool BatteryChargerFake::SetOtg(bool, float, float)
{
    return !readOnly_;
}

bool BatteryChargerFake::SetWatchdog(WatchdogSettings)
{
    return !readOnly_;
}

std::string BatteryChargerFake::GetDeviceInfo()
{
    return readOnly_ ? std::string() : std::string("Simulated Battery Charger");
}

UsbConFake::UsbConFake()
{
    LOG(TRACE) << "Construct";
}

void LedFake::SetLedPattern(LedPattern pattern)
{
    pattern_ = pattern;
    LOG(INFO) << "LED pattern is set to " << LedPatternText(pattern) << ".";
}

// Each mode change is appended to the list, so a test can check the order of the calls as well as
// the last mode.
void CpuPowerManagerFake::EnablePowerSavingMode()
{
    LOG(INFO) << "Fake CPU set to power saving mode.";
    modes_.emplace_back("powersave");
}

void CpuPowerManagerFake::ResetToDefaultMode()
{
    LOG(INFO) << "Fake CPU set to default mode.";
    modes_.emplace_back("conservative");
}

void CpuPowerManagerFake::EnablePerformanceMode()
{
    LOG(INFO) << "Fake CPU set to performance mode.";
    modes_.emplace_back("performance");
}

}  // namespace kesto
