#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-simplehead/IRawDataTransceiver.h"
#include "kesto-utils/CountDown.h"
#include "kesto-utils/DateTime.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/SelfTest.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/device/time/TimeCertificate.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/FlowCertificateData.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan::settings {
class DeviceKeys;
}
namespace kesto {
template <typename... Args>
class Signal;
}

namespace korvan::gas {

class ISimpleHeadCommands;

// The application's state of the sampling head.
enum class SimpleHeadState {
    Undefined = 0,
    Idle = 1,
    StartMeasuring = 2,
    Measuring = 3,
    StartCalibrating = 4,
    StopMeasuring = 5,
    Calibrating = 6,
    SelfTest = 7,
    Error = 8,
};

// The head's state as the application sees it; Undefined for unknown values.
SimpleHeadState ToSimpleHeadState(Head::DeviceState state);

// The jobs that end with AsyncJobCompleted.
enum class SimpleHeadControllerAsyncJob {
    InitCertificateData = 1,
    SealDevice = 2,
    UnsealDevice = 3,
    SetCertificate = 4,
    SetAdjustmentOfAmbientSensor = 5,
    SetAdjustmentOfFlowSensors = 6,
    SetConfiguration = 7,
    ResetEeprom = 8,
};

// The outcome of the last leak test as the web reads it.
enum class LeakTestStatus : std::int32_t {
    Running = 1,
    Passed = 2,
    Failed = 3,
};

struct LeakTestResult {
    LeakTestStatus status = LeakTestStatus::Running;
    // Pa, offset-corrected; not a number while the test runs.
    float meanPressure = 0;
};

// The one way the states, procedures and web work reach the sampling head:
// sampling and blower, measurements, the head's certificates, seal and
// configuration. Jobs (…Async) report their end through the controller's
// AsyncJobCompleted signal.
class ISimpleHeadController {
public:
    virtual ~ISimpleHeadController() = default;

    // Certificates written from now on are signed with `deviceKeys` (unsigned without them).
    virtual void Initialize(std::shared_ptr<ISimpleHeadCommands> commands,
                            std::shared_ptr<settings::DeviceKeys> deviceKeys,
                            std::shared_ptr<ISimpleHeadPower> headPower) = 0;
    virtual void InitCertificateDataAsync() = 0;
    virtual void ClearRegisteredWarnings() = 0;
    virtual bool StartSampling(unsigned targetVolume, const CalibrationPoint& point) = 0;
    virtual bool StopSampling() = 0;
    virtual bool StopCalibrationSampling() = 0;
    virtual bool StartCalibrationSampling(int adjustmentSlot, unsigned targetVolume, unsigned flowRate) = 0;
    virtual kesto::ErrorCode StartBlower(unsigned rpm) = 0;
    virtual kesto::ErrorCode StopBlower() = 0;
    virtual bool CancelSampling() = 0;
    virtual std::optional<float> GetCurrentFlow() = 0;
    virtual std::optional<float> GetIntegratedVolume() = 0;
    virtual kesto::ErrorCode GetHeadErrorCode() = 0;
    virtual std::optional<Exception> GetLastException() = 0;
    virtual bool ConfirmHeadError() = 0;
    // The head's supply.
    virtual std::shared_ptr<ISimpleHeadPower> GetSimpleHeadPower() = 0;
    // Asks the head; empty when the head gave no state.
    virtual std::optional<SimpleHeadState> GetSimpleHeadState() = 0;
    virtual std::optional<SimpleHeadState> GetLastSimpleHeadState() = 0;
    virtual std::optional<std::uint32_t> GetRawValues() = 0;
    // Sets the count-down's total from the volume still to sample.
    virtual kesto::ErrorCode GetProgress(std::shared_ptr<kesto::CountDown> countDown) = 0;
    virtual std::vector<std::shared_ptr<CalibrationPoint>> GetCalibrationPoints() = 0;
    virtual void SealDeviceAsync() = 0;
    virtual void UnsealDeviceAsync(bool force) = 0;
    virtual bool IsDeviceSealed() = 0;
    virtual std::optional<kesto::DateTime> GetSealBreakDate() = 0;
    virtual std::optional<kesto::TimePeriod> GetRemainingSealBreakTime() = 0;
    virtual std::optional<kesto::TimePeriod> GetRemainingCalibrationValidity() = 0;
    virtual bool IsSamplingAllowed() const = 0;
    // An asynchronous head job is in progress.
    virtual bool IsAsyncJobRunning() = 0;
    virtual bool HasLastCalibrationFailed() const = 0;
    virtual std::optional<kesto::TimePeriod> GetRemainingValidity() = 0;
    virtual std::optional<std::int64_t> GetCalibrationDate(Head::CertificateType type) = 0;
    virtual bool GetAmbientConditions(float& pressure, float& temperature, float& humidity) = 0;
    virtual bool GetAmbientConditionsIfHeadReady(float& pressure, float& temperature, float& humidity) = 0;
    virtual std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() = 0;
    virtual std::optional<CurrentMeasurementValues> GetCurrentMeasurementValuesIfHeadReady() = 0;
    virtual std::optional<AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() = 0;
    virtual void SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data) = 0;
    virtual std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int adjustmentSlot) = 0;
    virtual void SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data) = 0;
    virtual void SetCertificateAsync(const FlowCertificateData& certificate, Head::CertificateType type) = 0;
    virtual void SetCertificateAsync(const TimeCertificateData& certificate, Head::CertificateType type) = 0;
    virtual void ResetCertificateAsync(Head::CertificateType type) = 0;
    virtual kesto::ErrorCode DownloadHeadInformationData() = 0;
    virtual kesto::ErrorCode UploadHeadInformationData(const HeadInformationData& data) = 0;
    virtual std::optional<HeadInformationData> GetHeadInformationData() = 0;
    virtual std::optional<Json::Value> GetFlowCertificateAsFound() = 0;
    virtual std::optional<Json::Value> GetFlowCertificateAsLeft() = 0;
    virtual std::optional<Json::Value> GetTimeCertificateAsFound() = 0;
    virtual std::optional<Json::Value> GetTimeCertificateAsLeft() = 0;
    virtual std::optional<ConfigurationData> GetConfiguration() = 0;
    virtual void SetConfigurationAsync(const ConfigurationData& data) = 0;
    virtual void SignCertificateAsync(Head::CertificateType type, kesto::UserName user) = 0;
    virtual void ResetEepromAsync() = 0;
    virtual std::string GetOperationModeText() = 0;
    // Powers the head into its boot loader; the raw link for the boot-loader client.
    virtual std::shared_ptr<kesto::IRawDataTransceiver> SwitchToBootloader(PowerStateCallback callback) = 0;
    // From now on the head's missing-agar, missing-filter and missing-lid
    // warnings are not registered; AllowDetectionWarnings undoes it.
    virtual void SuppressDetectionWarnings() = 0;
    virtual void AllowDetectionWarnings() = 0;
    virtual void TurnOnSimpleHead(PowerStateCallback callback) = 0;
    virtual void NotifySimpleHeadActivity() = 0;
    virtual void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) = 0;
    virtual bool IsSimpleHeadNotReady() = 0;
    // The last leak test's record, kept for the web; empty before the first
    // test and after one whose blower could not be started.
    virtual std::optional<LeakTestResult> GetLeakTestResult() const = 0;
    virtual void SetLeakTestResult(const LeakTestResult& result) = 0;
    virtual void ClearLeakTestResult() = 0;
    // The end of every …Async job; none where the controller runs no jobs.
    virtual kesto::Signal<bool, SimpleHeadControllerAsyncJob>* GetAsyncJobCompleted() { return nullptr; }
};

}  // namespace korvan::gas
