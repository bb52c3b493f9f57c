#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kesto-utils/SelfTest.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan::gas {

// The simulated sampling head. Stand-in until the head simulator is built: keeps
// its model parameters and passes its self-test.
class SimpleHeadCommandsSim : public ISimpleHeadCommands, public kesto::ISelfTestable {
public:
    SimpleHeadCommandsSim(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadPower> headPower,
                          std::shared_ptr<FileRepository> repository, float firstModelParameter,
                          float secondModelParameter, std::shared_ptr<report::IAudittrailWriter> writer) :
        ISimpleHeadCommands(mainloop),
        headPower_(std::move(headPower)),
        repository_(std::move(repository)),
        firstModelParameter_(firstModelParameter),
        secondModelParameter_(secondModelParameter),
        writer_(std::move(writer))
    {
    }

    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override
    {
        results->push_back({true, "Simulated sampling head"});
    }

    std::shared_ptr<ISimpleHeadPower> GetHeadPower() const { return headPower_; }

    // Simulated ambient conditions. Stand-in until the simulated blower exists:
    // stores them (refused while a blocking exception is set) and reports them
    // as the current values with no flow.
    bool SetAmbientConditions(float pressure, float temperature, float humidity)
    {
        if (lastException_ && !IsWarning(*lastException_)) {
            return false;
        }
        values_.ambient_pressure = pressure;
        values_.ambient_temperature = temperature;
        values_.ambient_humidity = humidity;
        if (measurementCallback_) {
            measurementCallback_(pressure, temperature, humidity, values_.volume_flow);
        }
        return true;
    }
    // Called with pressure, temperature, humidity and flow whenever they change.
    void SetMeasurementCallback(std::function<void(float, float, float, float)> callback)
    {
        measurementCallback_ = std::move(callback);
    }
    void SetException(const std::optional<Exception>& exception) { lastException_ = exception; }
    std::optional<Exception> GetLastException() const { return lastException_; }
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() const { return values_; }
    float GetFirstModelParameter() const { return firstModelParameter_; }
    float GetSecondModelParameter() const { return secondModelParameter_; }

private:
    std::shared_ptr<ISimpleHeadPower> headPower_;
    std::shared_ptr<FileRepository> repository_;
    float firstModelParameter_;
    float secondModelParameter_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    CurrentMeasurementValues values_{};
    std::optional<Exception> lastException_;
    std::function<void(float, float, float, float)> measurementCallback_;

    // Types 27 to 29 are warnings; the others stop the simulated sampling.
    static bool IsWarning(const Exception& exception)
    {
        const auto type = static_cast<int>(exception.type);
        return type >= 27 && type <= 29;
    }
};

}  // namespace korvan::gas
