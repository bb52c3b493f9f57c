#pragma once

#include <memory>
#include <random>
#include <string>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/device/anemometer/IAnemometerCommunication.h"
#include "korvan-logic/device/anemometer/PellanCommands.h"

namespace korvan {

// A simulated anemometer: canned replies to the protocol's requests, and
// measurements from the simulated head's values with normally distributed
// noise (mean -1, so values read slightly low). Every simulator starts the same
// noise sequence. Replies arrive as main-loop tasks after SendMessage returns.
class AnemometerSimulator : public IAnemometerCommunication {
public:
    AnemometerSimulator(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<IAnemometerCommands> commands);

    bool SendMessage(const std::string& message) override;
    void SetMessageReceivedCallback(sigc::slot<void(std::string)> callback) override;
    void SetValues(float temperature, float pressure, float humidity, float flow);
    // Noise centred on the true values and a hundredth as wide, so that the
    // reference agrees with an ideal head within the flow calibration's
    // tolerance. Restarts the noise sequence.
    void SetAccurate();
    // The date of the simulated anemometer's own calibration, as the device
    // writes it (valid for a year); an expired one tests the operator's dialog.
    void SetCalibrationDate(std::string date) { calibrationDate_ = std::move(date); }

    float GetTemperature() const { return temperature_; }
    float GetPressure() const { return pressure_; }
    float GetHumidity() const { return humidity_; }
    float GetFlow() const { return flow_; }

private:
    std::string CurrentMeasurementReply() const;
    float Noisy(float value, double factor);

    float temperature_ = 0;
    float pressure_ = 0;
    float humidity_ = 0;
    float flow_ = 0;
    std::string calibrationDate_ = "2030-07-14T19:43:37 +0100";
    std::shared_ptr<IAnemometerCommands> commands_;
    kesto::Signal<std::string> received_;
    std::normal_distribution<float> noise_{-1.0F, 1.0F};
    double noiseScale_ = 1.0;
    std::mt19937 generator_{std::mt19937::default_seed};
};

}  // namespace korvan
