/*
 * Turns raw ADC values into volts and checks them against a configured range. Initialize must
 * supply the ADC and its full-scale value first; until then GetVoltage gives no value and the
 * self-test fails.
 */
#include "kesto-power/VoltageMonitor.h"

#include <iomanip>
#include <sstream>

#include "kesto-utils/Log.h"

namespace kesto {

void VoltageMonitor::Initialize(std::shared_ptr<IAdc> adc)
{
    LOG(TRACE) << "Init...";
    adc_ = std::move(adc);
    if (!adc_) {
        LOG(ERROR) << "Adc device is null!";
        maxAdcValue_ = 0;
        return;
    }
    maxAdcValue_ = adc_->GetMaxAdcValue();
}

// Scales the raw value by full scale: 3103 of 4095 with a factor of 6.6 gives about 5.0 V. Values
// above full scale are clamped to it.
std::optional<float> VoltageMonitor::GetVoltage() const
{
    if (!adc_ || maxAdcValue_ <= 0) {
        return std::nullopt;
    }
    int raw = adc_->GetAdcValue();
    if (raw > maxAdcValue_) {
        LOG(ERROR) << "ADC value too high (max = " << maxAdcValue_ << ", value = " << raw << ")";
        raw = maxAdcValue_;
    } else if (raw < 0) {
        // The ADCs answer a negative value only when the read failed.
        LOG(ERROR) << "ADC value too low (min = 0, value = " << raw << ")";
        return std::nullopt;
    }
    return static_cast<float>(raw) / static_cast<float>(maxAdcValue_) * config_.Factor;
}

void VoltageMonitor::RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results)
{
    const auto voltage = GetVoltage();
    // Missing limits become 0, so an empty range passes no voltage at all.
    const float lower = config_.Range.size() >= 1 ? config_.Range[0] : 0.0F;
    const float upper = config_.Range.size() >= 2 ? config_.Range[1] : 0.0F;
    SelfTestResult result;
    std::ostringstream text;
    text << "Voltage monitor " << config_.Name << ": ";
    if (voltage) {
        text << std::fixed << std::setprecision(2) << *voltage << " V";
        // The lower limit itself fails and the upper limit itself passes.
        result.passed = lower < *voltage && *voltage <= upper;
    } else {
        text << "no reading";
    }
    result.text = text.str();
    results->push_back(std::move(result));
}

}  // namespace kesto
