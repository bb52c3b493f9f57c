#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-hal/IAdc.h"
#include "kesto-utils/SelfTest.h"

namespace kesto {

// One voltage channel of the board: a raw ADC count scaled to volts, with the
// range its self-test accepts.
class VoltageMonitor : public ISelfTestable {
public:
    struct Config {
        std::string Name;
        // Lower and upper limit in volts; the channel passes when lower < voltage <= upper.
        std::vector<float> Range;
        std::string AdcIioPath;
        float Factor = 0;
        std::optional<int> SimulatedAdcValue;
    };

    explicit VoltageMonitor(Config config) : config_(std::move(config)) {}

    void Initialize(std::shared_ptr<IAdc> adc) { adc_ = std::move(adc); }
    const Config& GetConfig() const { return config_; }
    std::shared_ptr<IAdc> GetAdc() const { return adc_; }

    // The raw count times the factor; none without an ADC or a reading.
    std::optional<float> GetVoltage() const;
    void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) override;

private:
    Config config_;
    std::shared_ptr<IAdc> adc_;
};

}  // namespace kesto
