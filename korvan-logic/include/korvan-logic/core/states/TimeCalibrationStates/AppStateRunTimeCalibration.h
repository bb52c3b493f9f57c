#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"
#include "korvan-logic/device/time/NTPClient.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"
#include "korvan-logic/gas/ISimpleHeadController.h"

namespace korvan {
namespace local_ui {
class SvgScreenHandler;
}
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

// Measures how fast the head's millisecond clock runs against a time server:
//
//   head on (subroutine) -> 1 s -> first set -> target time ("DurationInSeconds")
//   -> second set -> time certificate written into the head -> finish state
//
// A set is a head reading, the server's time and a second head reading. A set
// that lacks a value is tried again after "RetryDelayInMs" (default 100), up to
// "RetryCount" attempts (default 5); the attempts are separate turns of the main
// loop, so the screen and the web go on between them, and the count and the
// delay are capped so that a set ends within about a minute. The state goes on
// only when the head confirms the certificate write it started itself; any
// other head job is not its business. The power button (or the screen's
// button) offers the abort.
class AppStateRunTimeCalibration : public AppStateOf<AppStateRunTimeCalibration, StateDomainTimeCalibration> {
public:
    static constexpr const char* kName = "RunTimeCalibration";
    static constexpr kesto::ErrorCode kHeadCommunicationFailed = static_cast<kesto::ErrorCode>(-82923);
    static constexpr kesto::ErrorCode kNtpCommunicationFailed = static_cast<kesto::ErrorCode>(62531);
    static constexpr unsigned kMaxRetryCount = 20;
    static constexpr int kMaxRetryDelayMs = 2000;

    AppStateRunTimeCalibration(std::shared_ptr<AppComponents> components, StateDomainTimeCalibration* domain,
                               int calibrationType, const std::string& timeServer,
                               std::unique_ptr<TimeCalibrationStatus>& status);
    ~AppStateRunTimeCalibration() override;

    void OnEnter() override;
    void OnReEnter() override;
    bool IsSimpleHeadInUse() const override { return true; }
    void OnPowerButtonPressed() override;
    std::optional<int> GetCalibrationType() const override { return calibrationType_; }

    int GetCalibrationTypeValue() const { return calibrationType_; }
    const std::unique_ptr<TimeCalibrationStatus>& GetStatus() const { return status_; }
    unsigned GetRetryCount() const { return retryCount_; }
    int GetRetryDelayMs() const { return retryDelayMs_; }
    bool IsAbortDialogShown() const { return abortDialog_ != nullptr; }

private:
    struct Attempt {
        std::optional<std::uint32_t> headBefore;
        std::optional<NTPTimeStamp> server;
        std::optional<std::uint32_t> headAfter;
        bool Complete() const { return headBefore && server && headAfter; }
    };

    bool StartTimeCalibration();
    bool FinishTimeCalibration();
    // One measurement set; then calls whenDone with whether it was complete.
    void ExecuteTimeMeasurement(std::function<void()> whenDone);
    Attempt MeasureOnce();
    // Files the set's values in order and ends on the first one missing.
    bool CommitMeasurement(const Attempt& attempt);
    void OnFirstSetTaken();
    void OnSecondSetTaken();
    bool SetCertificate();
    bool UpdateScreen();
    void SimpleHeadControllerAsyncJobDone(bool success, gas::SimpleHeadControllerAsyncJob job);
    void ShowCalibrationProgress();
    kesto::Duration GetRemainingTime() const;
    void AbortTimeCalibration();

    std::shared_ptr<report::IAudittrailWriter> audit_;
    std::shared_ptr<gas::ISimpleHeadController> head_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<local_ui::SvgScreenHandler> progressScreen_;
    std::shared_ptr<local_ui::SvgScreenHandler> abortDialog_;
    int calibrationType_;
    std::string timeServer_;
    std::unique_ptr<kesto::ITimerTask> updateTimer_;
    std::unique_ptr<kesto::ITimerTask> finishTimer_;
    std::unique_ptr<kesto::ITimerTask> startTimer_;
    std::unique_ptr<kesto::ITimerTask> retryTimer_;
    kesto::DateTime startTime_ = 0;
    std::unique_ptr<TimeCalibrationStatus>& status_;
    bool started_ = false;
    bool finished_ = false;
    bool certificateRequested_ = false;
    bool aborted_ = false;
    bool indicatePassFail_ = true;
    unsigned retryCount_ = 5;
    int retryDelayMs_ = 100;
    unsigned attempts_ = 0;
};

}  // namespace korvan::core
