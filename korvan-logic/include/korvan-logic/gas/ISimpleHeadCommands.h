#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kesto-simplehead/IRawDataTransceiver.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/SelfTest.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/HeadRecords.h"

namespace korvan::gas {

class HeadMessage;
template <class T>
class SpecificHeadMessage;

// The sampling head's command set: one operation per head function, the head
// bookkeeping of the last answers, and the signals through which answers that
// arrive later, exceptions, warnings and link failures are reported. Synchronous
// operations wait for the answer; the ...Async ones only send, and their answer
// comes through MessageReceived (or the certificate signals).
class ISimpleHeadCommands {
public:
    using HeadMessage = gas::HeadMessage;
    template <class T>
    using SpecificHeadMessage = gas::SpecificHeadMessage<T>;

    explicit ISimpleHeadCommands(const std::shared_ptr<kesto::IMainloop>& mainloop) :
        MessageReceived(mainloop),
        CertificateReceived(mainloop),
        CertificateWritten(mainloop),
        ExceptionReceived(mainloop),
        WarningsReceived(mainloop),
        ExceptionSkipped(mainloop),
        ErrorOccurred(mainloop)
    {
    }
    ISimpleHeadCommands(const ISimpleHeadCommands&) = delete;
    ISimpleHeadCommands& operator=(const ISimpleHeadCommands&) = delete;

    virtual std::optional<RawValuesData> GetRawValues() = 0;
    virtual bool StartSampling(const StartSamplingParam& param) = 0;
    virtual std::optional<StopSamplingData> StopSampling() = 0;
    virtual std::optional<HeadInformationData> GetHeadInformation() = 0;
    virtual bool SetHeadInformation(const HeadInformationData& data) = 0;
    virtual std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() = 0;
    virtual bool GetCertificateAsync(const CertificateParam& param) = 0;
    virtual bool SetCertificateAsync(const Certificate& certificate) = 0;
    virtual std::optional<Head::DeviceState> GetState() = 0;
    virtual std::optional<Head::DeviceState> GetLastHeadState() = 0;
    virtual bool StartBlower(const StartBlowerParam& param) = 0;
    virtual bool StopBlower() = 0;
    virtual bool UpdateBlowerSpeed(const UpdateBlowerSpeedParam& param) = 0;
    virtual std::optional<ConfigurationData> GetConfiguration() = 0;
    virtual bool SetConfigurationAsync(const ConfigurationData& data) = 0;
    virtual bool SetConfigurationResult(const std::shared_ptr<HeadMessage>& message) = 0;
    virtual std::optional<AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() = 0;
    virtual bool SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data) = 0;
    virtual bool SetAdjustmentOfAmbientSensorResult(const std::shared_ptr<HeadMessage>& message) = 0;
    virtual std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors() = 0;
    virtual bool SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data) = 0;
    virtual bool SetAdjustmentOfFlowSensorsResult(const std::shared_ptr<HeadMessage>& message) = 0;
    virtual bool ConfirmError() = 0;
    virtual bool SetAdjustmentSlot(const AdjustmentSlotParam& param) = 0;
    virtual bool GetSealBreakDateAsync() = 0;
    virtual std::optional<SealBreakDateData> GetSealBreakDateResult(const std::shared_ptr<HeadMessage>& message) = 0;
    virtual bool SetSealBreakDateAsync(const SealBreakDateData& data) = 0;
    virtual bool SetSealBreakDateResult(const std::shared_ptr<HeadMessage>& message) = 0;
    virtual bool ResetEepromAsync() = 0;
    virtual bool ResetEepromResult(const std::shared_ptr<HeadMessage>& message) = 0;
    virtual void SuppressDetectionWarnings() = 0;
    virtual void AllowDetectionWarnings() = 0;
    virtual std::optional<Exception> GetLastException() = 0;
    virtual bool HasCommunicationFailed() = 0;
    virtual void ClearRegisteredWarnings() = 0;
    virtual void ClearPendingAsyncCommand() = 0;
    virtual std::shared_ptr<kesto::IRawDataTransceiver> GetRawDataTransceiver() = 0;
    virtual void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) = 0;

    virtual ~ISimpleHeadCommands() = default;

    // An answer that no synchronous command and no certificate transfer took.
    kesto::Signal<std::shared_ptr<HeadMessage>> MessageReceived;
    // The last chunk of a certificate being read arrived.
    kesto::Signal<const Certificate&> CertificateReceived;
    // The head confirmed the last chunk of a certificate being written.
    kesto::Signal<> CertificateWritten;
    // The head reported an exception or an error.
    kesto::Signal<const Exception&> ExceptionReceived;
    // An answer carried warnings (all of them, new or not).
    kesto::Signal<std::shared_ptr<std::vector<Exception>>> WarningsReceived;
    // "Not allowed in current state" while the head was not in an error state.
    kesto::Signal<const Exception&> ExceptionSkipped;
    // An asynchronous command got no answer in time (-74782).
    kesto::Signal<kesto::ErrorCode> ErrorOccurred;
};

}  // namespace korvan::gas
