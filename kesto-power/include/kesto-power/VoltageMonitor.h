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

    // Takes the ADC over and reads its maximum raw value once.
    void Initialize(std::shared_ptr<IAdc> adc);
    const Config& GetConfig() const { return config_; }
    std::shared_ptr<IAdc> GetAdc() const { return adc_; }

    // raw / maximum x Factor, a raw value above the maximum taken as the maximum.
    // None when the channel gives no reading (no ADC, a failed read, a maximum
    // of 0): an unreadable channel is unknown, never 0 V.
    std::optional<float> GetVoltage() const;
    void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) override;

private:
    Config config_;
    std::shared_ptr<IAdc> adc_;
    int maxAdcValue_ = 0;
};

}  // namespace kesto
