#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-simplehead/IRawDataTransceiver.h"
#include "kesto-simplehead/comm/ErrorCode.h"
#include "kesto-simplehead/comm/Transport.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/RefusalLog.h"
#include "kesto-utils/SelfTest.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace flatbuffers {
class FlatBufferBuilder;
}
namespace Head {
struct Message;
}

namespace korvan::gas {

class HeadLinkThread;

// The client of the real sampling head: owns the link (raw transceiver, data link,
// transport), sends one message per command, evaluates every answer for the head's
// state, exceptions and warnings, and watches asynchronous commands. The link's
// reads and writes run on a thread of their own: an asynchronous command and the
// head's unasked messages never hold the main loop. A synchronous command holds it
// until its answer time-out only while the head is known to be there: a head that
// does not acknowledge the request within the acknowledgement time-out counts as
// gone, and after any failed exchange or unanswered asynchronous command the next
// synchronous commands fail at once while a probe in the background waits for the
// head to answer again.
class SimpleHeadCommands : public ISimpleHeadCommands, public kesto::ISelfTestable {
public:
    static constexpr int kHeadErrorCode = -82047;
    static constexpr int kHeadTimeoutCode = -74782;
    // Longest certificate text carried either way: 63 chunks of 1024 characters,
    // within the 16-bit offsets of the wire.
    static constexpr std::size_t kMaxCertificateSize = 63 * 1024;
    // Window within which one link failure reason is audited once.
    static constexpr kesto::DateTime kAuditWindowSeconds = 60;
    // Reasons audited in their own words within one window; the failures of any
    // further reason share one row, so that a head that finds a new fault in
    // every message cannot fill the trail either.
    static constexpr std::size_t kMaxAuditedReasons = 4;
    static constexpr const char* kFurtherReasons = "Head link failures of further reasons";

    SimpleHeadCommands(const settings::configuration::gascontrol::HeadCommunication& section,
                       std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadPower> headPower,
                       std::shared_ptr<kesto::IRawDataTransceiver> transceiver,
                       std::shared_ptr<report::IAudittrailWriter> writer);
    ~SimpleHeadCommands() override;

    std::optional<RawValuesData> GetRawValues() override;
    bool StartSampling(const StartSamplingParam& param) override;
    std::optional<StopSamplingData> StopSampling() override;
    std::optional<HeadInformationData> GetHeadInformation() override;
    bool SetHeadInformation(const HeadInformationData& data) override;
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() override;
    bool GetCertificateAsync(const CertificateParam& param) override;
    bool SetCertificateAsync(const Certificate& certificate) override;
    std::optional<Head::DeviceState> GetState() override;
    std::optional<Head::DeviceState> GetLastHeadState() override { return lastHeadState_; }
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
    void SuppressDetectionWarnings() override { detectionWarningsSuppressed_ = true; }
    void AllowDetectionWarnings() override { detectionWarningsSuppressed_ = false; }
    std::optional<Exception> GetLastException() override { return lastException_; }
    bool HasCommunicationFailed() override { return communicationFailed_; }
    void ClearRegisteredWarnings() override { registeredWarnings_.clear(); }
    void ClearPendingAsyncCommand() override { pending_.reset(); }
    // Lent to whoever talks to the head directly (the boot loader): the link leaves
    // the line alone until the last copy is dropped.
    std::shared_ptr<kesto::IRawDataTransceiver> GetRawDataTransceiver() override;
    // Runs then on the main loop once the link has ended the step it was on
    // when the line was lent (at once when it was on none): the loop never
    // waits for a silent head's deadline.
    void WhenLineQuiet(std::function<void()> then);
    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override;

    std::shared_ptr<ISimpleHeadPower> GetHeadPower() const { return headPower_; }
    unsigned GetWatchdogPeriod() const { return watchdogPeriod_; }
    static std::string ToString(kesto::comm::ErrorCode code);

private:
    struct Pending {
        Head::Function function;
        int remaining;  // milliseconds
    };

    bool SendMessage(const flatbuffers::FlatBufferBuilder& builder);
    std::shared_ptr<HeadMessage> ExecuteCommand(const flatbuffers::FlatBufferBuilder& builder);
    template <class T>
    std::shared_ptr<SpecificHeadMessage<T>> ExecuteCommand(const flatbuffers::FlatBufferBuilder& builder);
    // Asks the head for one record and reads it from the answer; no value when
    // the command fails or the answer carries other data.
    template <class Wire, class Record>
    std::optional<Record> Query(Head::Function function, Record (*read)(const Wire&));
    bool EvaluateMessage(const Head::Message* message);
    bool ExecuteBool(const flatbuffers::FlatBufferBuilder& builder);
    bool SendAsync(const flatbuffers::FlatBufferBuilder& builder, Head::Function function, bool slow = false);
    void MarkPending(Head::Function function, bool slow = false);
    void HandleAnswerLater(const std::shared_ptr<HeadMessage>& message);
    bool GetCertificateAsyncCallback(const std::shared_ptr<HeadMessage>& message);
    bool SetCertificateAsyncCallback(const std::shared_ptr<HeadMessage>& message);
    void ReportException(const Exception& exception);
    // Audits a link failure, or a fault the head reports, at most once per reason
    // and window; repeats within the window are counted and written as one row
    // when it has passed. The first row carries detail (the reason when empty).
    void AuditLinkFailure(const std::string& reason, const std::string& detail = {});
    void FlushLinkFailures(bool all);
    // Ends a certificate transfer that went out of bounds as an unanswered command.
    void AbortCertificateTransfer(const std::string& reason);
    bool Watchdog();
    std::chrono::milliseconds AcknowledgeWait(std::size_t requestSize) const;
    void LoseHead();
    void StartProbe();
    void ReportSendFailure(kesto::comm::ErrorCode code);
    void ReportReceiveFailure(kesto::comm::ErrorCode code);
    void HandleLinkEvents();
    void RunQuietWaiters();

    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<ISimpleHeadPower> headPower_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<kesto::IRawDataTransceiver> transceiver_;
    std::shared_ptr<kesto::ITransport> transport_;
    std::shared_ptr<HeadLinkThread> link_;
    // The last synchronous command got nothing back in its time: the next ones
    // fail without waiting until the head is heard again.
    bool headSilent_ = false;
    bool probing_ = false;
    std::unique_ptr<kesto::IFileDescriptorTask> dataPresentTask_;
    std::unique_ptr<kesto::ITimerTask> watchdogTask_;
    std::vector<std::function<void()>> quietWaiters_;
    std::optional<Head::DeviceState> lastHeadState_;
    std::optional<Exception> lastException_;
    std::vector<Exception> registeredWarnings_;
    bool communicationFailed_ = false;
    bool detectionWarningsSuppressed_ = false;
    unsigned answerTimeout_;
    unsigned slowAnswerTimeout_;
    unsigned watchdogPeriod_;
    unsigned acknowledgeTimeout_;
    unsigned lineRate_ = 0;  // bits a second, 0 when the line does not say
    std::optional<Pending> pending_;

    struct Suppressed {
        kesto::DateTime since;
        unsigned repeats;
    };
    std::map<std::string, Suppressed> linkFailures_;
    // What the head sends that is refused, and what fails on the link, is logged
    // once per reason and minute: a head gone bad must not push the rest out.
    kesto::RefusalLog refusals_;

    // Certificate read under way.
    unsigned readOffset_ = 0;
    unsigned readChunks_ = 0;
    CertificateParam readParam_{};
    Certificate readCertificate_{};
    // Certificate write under way (offset 0: none).
    unsigned writeOffset_ = 0;
    Certificate writeCertificate_{};
};

}  // namespace korvan::gas
