#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/PowerObservers.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/RefusalLog.h"
#include "kesto-utils/SelfTest.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan {
class SettingsRepository;
namespace settings {
class Configurations;
class DeviceKeys;
}
}  // namespace korvan

namespace korvan::gas {

class SimpleHeadController : public ISimpleHeadController,
                             public kesto::ISelfTestable,
                             public kesto::BatteryHealthMonitorInterface {
public:
    // Clock of now; replaceable so that validity periods can be tested on fixed dates.
    using Clock = std::function<kesto::DateTime()>;

    SimpleHeadController(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<report::IAudittrailWriter> writer,
                         std::shared_ptr<kesto::IPowerManager> powerManager,
                         const std::shared_ptr<settings::Configurations>& configurations,
                         std::shared_ptr<SettingsRepository> settingsRepository);
    ~SimpleHeadController() override;

    // Completion of a job: (success, job); each job emits it exactly once.
    kesto::Signal<bool, SimpleHeadControllerAsyncJob> AsyncJobCompleted;

    void Initialize(std::shared_ptr<ISimpleHeadCommands> commands, std::shared_ptr<settings::DeviceKeys> deviceKeys,
                    std::shared_ptr<ISimpleHeadPower> headPower) override;
    // Called at once with an error the instrument must show as its error screen
    // (the power manager not ready for sampling); without one the error is only audited.
    void SetErrorCallback(sigc::slot<void(kesto::ErrorCode)> slot) { errorSlot_ = std::move(slot); }
    void InitCertificateDataAsync() override;
    void ClearRegisteredWarnings() override;
    bool StartSampling(unsigned targetVolume, const CalibrationPoint& point) override;
    bool StopSampling() override;
    bool StopCalibrationSampling() override;
    bool StartCalibrationSampling(int adjustmentSlot, unsigned targetVolume, unsigned flowRate) override;
    kesto::ErrorCode StartBlower(unsigned rpm) override;
    kesto::ErrorCode StopBlower() override;
    bool CancelSampling() override;
    std::optional<float> GetCurrentFlow() override;
    std::optional<float> GetIntegratedVolume() override;
    kesto::ErrorCode GetHeadErrorCode() override;
    std::optional<Exception> GetLastException() override;
    bool ConfirmHeadError() override;
    std::shared_ptr<ISimpleHeadPower> GetSimpleHeadPower() override { return headPower_; }
    std::optional<SimpleHeadState> GetSimpleHeadState() override;
    std::optional<SimpleHeadState> GetLastSimpleHeadState() override;
    std::optional<std::uint32_t> GetRawValues() override;
    kesto::ErrorCode GetProgress(std::shared_ptr<kesto::CountDown> countDown) override;
    std::vector<std::shared_ptr<CalibrationPoint>> GetCalibrationPoints() override;
    void SealDeviceAsync() override;
    void UnsealDeviceAsync(bool force) override;
    bool IsDeviceSealed() override;
    std::optional<kesto::DateTime> GetSealBreakDate() override { return sealBreakDate_; }
    std::optional<kesto::TimePeriod> GetRemainingSealBreakTime() override;
    std::optional<kesto::TimePeriod> GetRemainingCalibrationValidity() override;
    bool IsSamplingAllowed() const override;
    bool IsAsyncJobRunning() override { return step_ != 0; }
    bool HasLastCalibrationFailed() const override;
    std::optional<kesto::TimePeriod> GetRemainingValidity() override;
    std::optional<std::int64_t> GetCalibrationDate(Head::CertificateType type) override;
    bool GetAmbientConditions(float& pressure, float& temperature, float& humidity) override;
    bool GetAmbientConditionsIfHeadReady(float& pressure, float& temperature, float& humidity) override;
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() override;
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValuesIfHeadReady() override;
    std::optional<AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override;
    void SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data) override;
    std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int adjustmentSlot) override;
    void SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data) override;
    void SetCertificateAsync(const FlowCertificateData& certificate, Head::CertificateType type) override;
    void SetCertificateAsync(const TimeCertificateData& certificate, Head::CertificateType type) override;
    void ResetCertificateAsync(Head::CertificateType type) override;
    kesto::ErrorCode DownloadHeadInformationData() override;
    kesto::ErrorCode UploadHeadInformationData(const HeadInformationData& data) override;
    std::optional<HeadInformationData> GetHeadInformationData() override { return headInformation_; }
    std::optional<Json::Value> GetFlowCertificateAsFound() override { return flowAsFound_; }
    std::optional<Json::Value> GetFlowCertificateAsLeft() override { return flowAsLeft_; }
    std::optional<Json::Value> GetTimeCertificateAsFound() override { return timeAsFound_; }
    std::optional<Json::Value> GetTimeCertificateAsLeft() override { return timeAsLeft_; }
    std::optional<ConfigurationData> GetConfiguration() override;
    void SetConfigurationAsync(const ConfigurationData& data) override;
    void SignCertificateAsync(Head::CertificateType type, kesto::UserName user) override;
    void ResetEepromAsync() override;
    std::string GetOperationModeText() override;
    std::shared_ptr<kesto::IRawDataTransceiver> SwitchToBootloader(PowerStateCallback callback) override;
    void SuppressDetectionWarnings() override;
    void AllowDetectionWarnings() override;
    void TurnOnSimpleHead(PowerStateCallback callback) override;
    void NotifySimpleHeadActivity() override;
    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override;
    bool IsSimpleHeadNotReady() override;
    kesto::Signal<bool, SimpleHeadControllerAsyncJob>* GetAsyncJobCompleted() override { return &AsyncJobCompleted; }

    // The battery health monitor measures only while the head is off.
    bool IsNotReady() override { return IsSimpleHeadNotReady(); }
    void TurnOffSimpleHead(PowerStateCallback callback);
    std::optional<LeakTestResult> GetLeakTestResult() const override { return leakTestResult_; }
    void SetLeakTestResult(const LeakTestResult& result) override { leakTestResult_ = result; }
    void ClearLeakTestResult() override { leakTestResult_.reset(); }

    std::shared_ptr<ISimpleHeadCommands> GetSimpleHeadCommands() const { return commands_; }
    void SetClock(Clock clock) { clock_ = std::move(clock); }

private:
    bool IsHeadUnavailable();
    bool IsHeadInErrorOrUnavailable();
    bool IsHeadReadyForMeasurement();
    bool IsPowerReady();
    kesto::ErrorCode UpdateBlowerSpeed(unsigned rpm);
    bool StartHead(bool calibration, const StartSamplingParam& param);
    bool Stop(bool calibration);
    kesto::DateTime Now() const { return clock_(); }

    void Refuse(SimpleHeadControllerAsyncJob job);
    void EndJob(bool ok, SimpleHeadControllerAsyncJob job);
    // Every write into the head a user's act makes is under way on the medium
    // before it is sent: its mark, the row the next start writes should the
    // program end before the head answered (the table of writes beside
    // EndJob), is kept beside the trail in the act's author's name. It goes
    // once the head has answered and the job's completion has been delivered,
    // so after the rows the act writes on it. message: the act's own row for
    // the mark (a signing). False when the mark cannot be kept: the write is
    // not to be sent.
    bool KeepHeadWrite(SimpleHeadControllerAsyncJob job, const char* message = nullptr);
    // The act's rows were refused before its write was sent: the mark goes.
    void DropHeadWrite();
    // The completion of job was delivered: the mark of its write goes.
    void EndHeadWrite(SimpleHeadControllerAsyncJob job);
    void ContinueInAsyncStateMachine(bool ok);
    void SimpleHeadMessageReceived(std::shared_ptr<HeadMessage> message);
    void OnCertificateReceived(const Certificate& certificate);
    void SetCertificateAsyncCallback();
    bool SendCertificate(const Json::Value& json, Head::CertificateType type);
    bool IsWithinMaxSealBreakDelay(kesto::DateTime calibrationDate, int maxMonths) const;
    int GetMaxSealBreakDelayMonths() const;
    std::optional<Json::Value>* Cache(Head::CertificateType type);

    Head::CertificateType pendingType_{};
    // A signed certificate on its way into the head, its row already stored:
    // its end is kept beside the trail until the head confirms the write (see
    // SignCertificateAsync); the row that tells a refused write.
    const char* signingFailure_ = nullptr;
    // The write whose mark is kept (KeepHeadWrite), and whether the head has
    // answered it.
    std::optional<SimpleHeadControllerAsyncJob> keptWrite_;
    bool keptWriteAnswered_ = false;
    std::optional<Json::Value> pendingFlow_;
    std::optional<Json::Value> pendingTime_;
    int step_ = 0;
    std::shared_ptr<SettingsRepository> settingsRepository_;
    std::shared_ptr<ISimpleHeadCommands> commands_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<kesto::IPowerManager> powerManager_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    sigc::slot<void(kesto::ErrorCode)> errorSlot_;
    std::shared_ptr<settings::DeviceKeys> deviceKeys_;
    std::shared_ptr<ISimpleHeadPower> headPower_;
    StartSamplingParam samplingParam_{};
    StartBlowerParam blowerParam_{};
    UpdateBlowerSpeedParam blowerSpeedParam_{};
    // The head's state is known from its last poll: right after this controller has
    // stopped the blower that state may still say "blowing" although it is not.
    bool blowerStopped_ = false;
    std::optional<Json::Value> flowAsFound_;
    std::optional<Json::Value> flowAsLeft_;
    std::optional<Json::Value> timeAsFound_;
    std::optional<Json::Value> timeAsLeft_;
    std::optional<HeadInformationData> headInformation_;
    std::optional<kesto::DateTime> sealBreakDate_;
    kesto::DateTime pendingBreakDate_ = 0;
    std::optional<LeakTestResult> leakTestResult_;
    Head::OperationMode operationMode_{};
    unsigned flowValidityMonths_ = 12;
    unsigned timeValidityMonths_ = 24;
    Clock clock_;
    // "Failed to get state from head" was audited and no state came since.
    bool stateFailureReported_ = false;
    kesto::RefusalLog stateFailures_;
};

}  // namespace korvan::gas
