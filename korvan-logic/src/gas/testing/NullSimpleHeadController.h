/*
 * Gives a test a complete controller whose answers describe a head that cannot be used: not ready,
 * no sampling allowed, last calibration failed, and no data. Queries return empty optionals, null
 * pointers or fixed values, and commands are dropped or refused, so a call leaves no trace in
 * later answers. The leak test result is the exception, as it is stored and handed back. A fake
 * derived from this class overrides what its test needs and inherits the refusals for the rest.
 */
#pragma once

// Test support: a head controller that does nothing and reports nothing, to be
// derived from by fakes that answer only the few questions a test needs.

#include "korvan-logic/gas/ISimpleHeadController.h"

namespace korvan::gas::testing {

class NullSimpleHeadController : public ISimpleHeadController {
public:
    // The collaborators are not stored, so the caller's objects are not kept alive from here.
    void Initialize(std::shared_ptr<ISimpleHeadCommands>, std::shared_ptr<settings::DeviceKeys>,
                    std::shared_ptr<ISimpleHeadPower>) override {}
    // Like the other Async methods it returns without reporting an end; a test that waits for a
    // finished job must override it.
    void InitCertificateDataAsync() override {}
    void ClearRegisteredWarnings() override {}
    bool StartSampling(unsigned, const CalibrationPoint&) override { return false; }
    bool StopSampling() override { return false; }
    bool StopCalibrationSampling() override { return false; }
    bool StartCalibrationSampling(int, unsigned, unsigned) override { return false; }
    // The blower calls are refused with the code that the simulated controller's test expects
    // after an injected sensor fault, although GetHeadErrorCode below reports 0.
    kesto::ErrorCode StartBlower(unsigned) override { return static_cast<kesto::ErrorCode>(-82047); }
    kesto::ErrorCode StopBlower() override { return static_cast<kesto::ErrorCode>(-82047); }
    bool CancelSampling() override { return false; }
    std::optional<float> GetCurrentFlow() override { return std::nullopt; }
    std::optional<float> GetIntegratedVolume() override { return std::nullopt; }
    kesto::ErrorCode GetHeadErrorCode() override { return static_cast<kesto::ErrorCode>(0); }
    std::optional<Exception> GetLastException() override { return std::nullopt; }
    bool ConfirmHeadError() override { return false; }
    // Null, so code under test has to check it before use.
    std::shared_ptr<ISimpleHeadPower> GetSimpleHeadPower() override { return nullptr; }
    std::optional<SimpleHeadState> GetSimpleHeadState() override { return std::nullopt; }
    std::optional<SimpleHeadState> GetLastSimpleHeadState() override { return std::nullopt; }
    std::optional<std::uint32_t> GetRawValues() override { return std::nullopt; }
    // Fails without touching the countdown.
    kesto::ErrorCode GetProgress(std::shared_ptr<kesto::CountDown>) override
    {
        return static_cast<kesto::ErrorCode>(-82923);
    }
    std::vector<std::shared_ptr<CalibrationPoint>> GetCalibrationPoints() override { return {}; }
    void SealDeviceAsync() override {}
    void UnsealDeviceAsync(bool) override {}
    // Fixed: UnsealDeviceAsync does not change it.
    bool IsDeviceSealed() override { return true; }
    std::optional<kesto::DateTime> GetSealBreakDate() override { return std::nullopt; }
    std::optional<kesto::TimePeriod> GetRemainingSealBreakTime() override { return std::nullopt; }
    std::optional<kesto::TimePeriod> GetRemainingCalibrationValidity() override { return std::nullopt; }
    bool IsSamplingAllowed() const override { return false; }
    // Agrees with the empty Async methods, so a caller that polls for the end of a job does not
    // wait forever.
    bool IsAsyncJobRunning() override { return false; }
    bool HasLastCalibrationFailed() const override { return true; }
    std::optional<kesto::TimePeriod> GetRemainingValidity() override { return std::nullopt; }
    std::optional<std::int64_t> GetCalibrationDate(Head::CertificateType) override { return std::nullopt; }
    // Returning false leaves the three references unwritten; callers must not use them unless they
    // set them beforehand.
    bool GetAmbientConditions(float&, float&, float&) override { return false; }
    bool GetAmbientConditionsIfHeadReady(float&, float&, float&) override { return false; }
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValues() override { return std::nullopt; }
    std::optional<CurrentMeasurementValues> GetCurrentMeasurementValuesIfHeadReady() override { return std::nullopt; }
    std::optional<AdjustmentOfAmbientSensorData> GetAdjustmentOfAmbientSensor() override { return std::nullopt; }
    // What is set here is dropped, so the getter above stays empty afterwards.
    void SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData&) override {}
    std::optional<AdjustmentOfFlowSensorsData> GetAdjustmentOfFlowSensors(int) override { return std::nullopt; }
    void SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData&) override {}
    void SetCertificateAsync(const FlowCertificateData&, Head::CertificateType) override {}
    void SetCertificateAsync(const TimeCertificateData&, Head::CertificateType) override {}
    void ResetCertificateAsync(Head::CertificateType) override {}
    // The failure fits GetHeadInformationData, which has nothing to return.
    kesto::ErrorCode DownloadHeadInformationData() override { return static_cast<kesto::ErrorCode>(-82923); }
    kesto::ErrorCode UploadHeadInformationData(const HeadInformationData&) override
    {
        return static_cast<kesto::ErrorCode>(-82923);
    }
    std::optional<HeadInformationData> GetHeadInformationData() override { return std::nullopt; }
    std::optional<Json::Value> GetFlowCertificateAsFound() override { return std::nullopt; }
    std::optional<Json::Value> GetFlowCertificateAsLeft() override { return std::nullopt; }
    std::optional<Json::Value> GetTimeCertificateAsFound() override { return std::nullopt; }
    std::optional<Json::Value> GetTimeCertificateAsLeft() override { return std::nullopt; }
    std::optional<ConfigurationData> GetConfiguration() override { return std::nullopt; }
    void SetConfigurationAsync(const ConfigurationData&) override {}
    void SignCertificateAsync(Head::CertificateType, kesto::UserName) override {}
    void ResetEepromAsync() override {}
    // The one text answer, fixed and not tied to a configuration, since GetConfiguration is empty.
    std::string GetOperationModeText() override { return "SLPM"; }
    // Neither this nor TurnOnSimpleHead invokes the callback, so a test that waits for a power
    // state must override them.
    std::shared_ptr<kesto::IRawDataTransceiver> SwitchToBootloader(PowerStateCallback) override { return nullptr; }
    void SuppressDetectionWarnings() override {}
    void AllowDetectionWarnings() override {}
    void TurnOnSimpleHead(PowerStateCallback) override {}
    void NotifySimpleHeadActivity() override {}
    // The result list stays as the caller passed it.
    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>>) override {}
    bool IsSimpleHeadNotReady() override { return true; }
    // The record is kept, as the real controller keeps it.
    std::optional<LeakTestResult> GetLeakTestResult() const override { return leakTestResult; }
    // Replaces an earlier result; ClearLeakTestResult returns to the empty start.
    void SetLeakTestResult(const LeakTestResult& result) override { leakTestResult = result; }
    void ClearLeakTestResult() override { leakTestResult.reset(); }

    // Public, so a test can plant or inspect a result without going through the interface.
    std::optional<LeakTestResult> leakTestResult;
};

}  // namespace korvan::gas::testing
