#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/trackable.h>

#include "kesto-utils/SelfTest.h"
#include "korvan-logic/IJsonFileFactory.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/gas/simulator/SimpleHeadSamplingProcess.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan {
class ISimpleHeadPower;
}

namespace korvan::gas {

// The sampling head of an instrument that runs without one. It answers every
// head command as a real head in the state of its simulated blower would:
// accepted or refused by that state, synchronous answers at once, asynchronous
// ones through the interface's signals (so always after the command returned).
// Exceptions and warnings can be injected from outside; a blocking exception
// refuses every state-checked command, with an audit entry and the exception
// signal each time, until ConfirmError. The four calibration certificates are
// kept in JSON files so that they survive a restart. Main loop only.
class SimpleHeadCommandsSim : public ISimpleHeadCommands, public kesto::ISelfTestable, public sigc::trackable {
public:
    static constexpr float kDefaultTickPeriod = 0.1F;  // s
    static constexpr float kDefaultRampTime = 1.0F;    // s
    static constexpr float kSpeedNoise = 200.0F;       // rpm, standard deviation
    static constexpr const char* kFirmwareVersion = "SIM_420";
    static constexpr const char* kUniqueId = "SIM1243";
    // The speed the blower model needs for 100 l/min in SLPM: the flow-sensor
    // adjustment of a fresh simulated head, so that an adjustment has a start.
    static constexpr std::uint32_t kInitialRpmAdjustment = 15400;

    // jsonFiles and writer may be null (no certificate files, no audit trail);
    // the head power is accepted for the composition root's sake and not used.
    SimpleHeadCommandsSim(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadPower> headPower,
                          std::shared_ptr<IJsonFileFactory> jsonFiles,
                          std::shared_ptr<report::IAudittrailWriter> writer, float tickPeriod = kDefaultTickPeriod,
                          float rampTime = kDefaultRampTime);
    ~SimpleHeadCommandsSim() override;

    std::optional<RawValuesData> GetRawValues() override;
    bool StartSampling(const StartSamplingParam& param) override;
    std::optional<StopSamplingData> StopSampling() override;
    std::optional<HeadInformationData> GetHeadInformation() override;
    bool SetHeadInformation(const HeadInformationData& data) override;
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() override;
    bool GetCertificateAsync(const CertificateParam& param) override;
    bool SetCertificateAsync(const Certificate& certificate) override;
    std::optional<Head::DeviceState> GetState() override;
    std::optional<Head::DeviceState> GetLastHeadState() override;
    bool StartBlower(const StartBlowerParam& param) override;
    bool StopBlower() override;
    bool UpdateBlowerSpeed(const UpdateBlowerSpeedParam& param) override;
    std::optional<ConfigurationData> GetConfiguration() override;
    bool SetConfigurationAsync(const ConfigurationData& data) override;
    bool SetConfigurationResult(const std::shared_ptr<HeadMessage>& message) override;
    std::optional<AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override;
    bool SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data) override;
    bool SetAdjustmentOfAmbientSensorResult(const std::shared_ptr<HeadMessage>& message) override;
    std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors() override;
    bool SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data) override;
    bool SetAdjustmentOfFlowSensorsResult(const std::shared_ptr<HeadMessage>& message) override;
    bool ConfirmError() override;
    bool SetAdjustmentSlot(const AdjustmentSlotParam& param) override;
    bool GetSealBreakDateAsync() override;
    std::optional<SealBreakDateData> GetSealBreakDateResult(const std::shared_ptr<HeadMessage>& message) override;
    bool SetSealBreakDateAsync(const SealBreakDateData& data) override;
    bool SetSealBreakDateResult(const std::shared_ptr<HeadMessage>& message) override;
    bool ResetEepromAsync() override;
    bool ResetEepromResult(const std::shared_ptr<HeadMessage>& message) override;
    void SuppressDetectionWarnings() override;
    void AllowDetectionWarnings() override;
    std::optional<Exception> GetLastException() override;
    bool HasCommunicationFailed() override;
    void ClearRegisteredWarnings() override;
    void ClearPendingAsyncCommand() override;
    std::shared_ptr<kesto::IRawDataTransceiver> GetRawDataTransceiver() override;
    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override;

    // For the simulator front. False while a blocking exception is pending.
    bool SetAmbientConditions(float pressure, float temperature, float humidity);
    // See SimpleHeadSamplingProcess::SetIdeal.
    void SetIdeal(bool ideal) { process_.SetIdeal(ideal); }
    void SetInletCapped(bool capped) { process_.SetInletCapped(capped); }
    // Called every tick with ambient pressure, temperature, humidity and the volume flow.
    void SetMeasurementCallback(SimpleHeadSamplingProcess::MeasurementCallback callback);
    // Nothing drops the pending exception; a warning (agar, filter, lid) is
    // reported and leaves the head running; anything else stops it in kError.
    void SetException(const std::optional<Exception>& exception);

    Certificate ReadCertificateFromFile(Head::CertificateType type);
    void WriteCertificateToFile(const Certificate& certificate);

private:
    using State = Head::DeviceState;

    bool ReportPendingException();
    // The pending-exception check, then the state check; a refusal refreshes
    // the last head state.
    bool Accepts(std::initializer_list<State> states);
    bool AcceptsIgnoringExceptions(std::initializer_list<State> states);
    void RefreshState();
    void EmitAnswer(Head::Function function);
    static std::optional<std::size_t> CertificateIndex(Head::CertificateType type);

    std::shared_ptr<IJsonFileFactory> jsonFiles_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    SimpleHeadSamplingProcess process_;
    HeadInformationData headInformation_;
    // Indexed by certificate type.
    std::array<Certificate, 4> certificates_;
    ConfigurationData configuration_;
    AdjustmentOfAmbientSensorData ambientAdjustment_;
    AdjustmentOfFlowSensorsData flowAdjustment_;
    std::int32_t adjustmentSlot_ = 0;
    std::optional<State> lastHeadState_;
    std::optional<Exception> pendingException_;
    std::vector<Exception> registeredWarnings_;
    bool communicationFailed_ = false;
    bool detectionWarningsSuppressed_ = false;
};

}  // namespace korvan::gas
