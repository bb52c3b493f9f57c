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
// its model parameters, answers every synchronous command as an idle head in
// Ready, sends no asynchronous command (so none is answered) and passes its
// self-test.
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

    std::optional<RawValuesData> GetRawValues() override { return RawValuesData{}; }
    bool StartSampling(const StartSamplingParam&) override { return true; }
    std::optional<StopSamplingData> StopSampling() override { return StopSamplingData{}; }
    std::optional<HeadInformationData> GetHeadInformation() override { return HeadInformationData{}; }
    bool SetHeadInformation(const HeadInformationData&) override { return true; }
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() override
    {
        return CurrentMeasurementValues{};
    }
    bool GetCertificateAsync(const CertificateParam&) override { return false; }
    bool SetCertificateAsync(const Certificate&) override { return false; }
    std::optional<Head::DeviceState> GetState() override { return kReady; }
    std::optional<Head::DeviceState> GetLastHeadState() override { return kReady; }
    bool StartBlower(const StartBlowerParam&) override { return true; }
    bool StopBlower() override { return true; }
    bool UpdateBlowerSpeed(const UpdateBlowerSpeedParam&) override { return true; }
    std::optional<ConfigurationData> GetConfiguration() override { return ConfigurationData{}; }
    bool SetConfigurationAsync(const ConfigurationData&) override { return false; }
    bool SetConfigurationResult(const std::shared_ptr<HeadMessage>& message) override { return message != nullptr; }
    std::optional<AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override
    {
        return AdjustmentOfAmbientSensorData{};
    }
    bool SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData&) override { return false; }
    bool SetAdjustmentOfAmbientSensorResult(const std::shared_ptr<HeadMessage>& message) override
    {
        return message != nullptr;
    }
    std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors() override
    {
        return AdjustmentOfFlowSensorsData{};
    }
    bool SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData&) override { return false; }
    bool SetAdjustmentOfFlowSensorsResult(const std::shared_ptr<HeadMessage>& message) override
    {
        return message != nullptr;
    }
    bool ConfirmError() override { return true; }
    bool SetAdjustmentSlot(const AdjustmentSlotParam&) override { return true; }
    bool GetSealBreakDateAsync() override { return false; }
    std::optional<SealBreakDateData> GetSealBreakDateResult(const std::shared_ptr<HeadMessage>&) override
    {
        return std::nullopt;
    }
    bool SetSealBreakDateAsync(const SealBreakDateData&) override { return false; }
    bool SetSealBreakDateResult(const std::shared_ptr<HeadMessage>&) override { return false; }
    bool ResetEepromAsync() override { return false; }
    bool ResetEepromResult(const std::shared_ptr<HeadMessage>&) override { return false; }
    void SuppressDetectionWarnings() override {}
    void AllowDetectionWarnings() override {}
    std::optional<Exception> GetLastException() override { return std::nullopt; }
    bool HasCommunicationFailed() override { return false; }
    void ClearRegisteredWarnings() override {}
    void ClearPendingAsyncCommand() override {}
    std::shared_ptr<kesto::IRawDataTransceiver> GetRawDataTransceiver() override { return nullptr; }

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
    static constexpr auto kReady = static_cast<Head::DeviceState>(2);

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
