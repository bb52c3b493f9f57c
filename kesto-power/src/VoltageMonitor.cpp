#include "kesto-power/VoltageMonitor.h"

#include <sstream>

namespace kesto {

std::optional<float> VoltageMonitor::GetVoltage() const
{
    if (!adc_) {
        return std::nullopt;
    }
    const int raw = adc_->GetAdcValue();
    if (raw < 0) {
        return std::nullopt;
    }
    return static_cast<float>(raw) * config_.Factor;
}

void VoltageMonitor::RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results)
{
    const auto voltage = GetVoltage();
    SelfTestResult result;
    std::ostringstream text;
    text << "Voltage " << config_.Name << ": ";
    if (!voltage) {
        text << "not readable";
    } else {
        text << *voltage << " V";
        result.passed = config_.Range.size() >= 2 && config_.Range[0] < *voltage && *voltage <= config_.Range[1];
    }
    result.text = text.str();
    results->push_back(std::move(result));
}

}  // namespace kesto
