/*
 * Runs a time calibration as a chain of callbacks on the main loop. Entry first goes through the
 * head initialization, and the return from it starts the chain: two measurement sets, one target
 * duration apart, each reading the head, the time server and the head again. The readings collect
 * in a status object shared with the caller, whose result becomes a certificate that is written to
 * the head asynchronously. The completion signal of that write leads to the finished state, while
 * failures go to OnError. A screen timer and an abort dialog run beside the chain.
 */
#include "korvan-logic/core/states/TimeCalibrationStates/AppStateRunTimeCalibration.h"

#include <sigc++/adaptors/hide.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "head_generated.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/device/time/TimeCertificate.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {
namespace {

constexpr std::chrono::seconds kStartDelay{1};
constexpr std::chrono::seconds kScreenPeriod{1};

// Without settings or a repository the pass/fail indication counts as switched on.
bool ReadIndicatePassFail(const std::shared_ptr<Settings>& settings)
{
    if (!settings || !settings->GetSettingsRepository()) {
        return true;
    }
    return settings->GetSettingsRepository()->GetSettings().GetValue<bool>("IndicatePassFailCalibration");
}

}  // namespace

// status_ refers to the caller's unique_ptr and owns nothing. That pointer must outlive this state
// and hold an object before the calibration starts, since the measuring and screen methods
// dereference it unchecked.
AppStateRunTimeCalibration::AppStateRunTimeCalibration(std::shared_ptr<AppComponents> components,
                                                       StateDomainTimeCalibration* domain, int calibrationType,
                                                       const std::string& timeServer,
                                                       std::unique_ptr<TimeCalibrationStatus>& status) :
    AppStateOf(components, domain),
    audit_(components->GetAudittrailWriter()),
    head_(components->GetSimpleHeadController()),
    mainloop_(components->GetMainloop()),
    calibrationType_(calibrationType),
    timeServer_(timeServer),
    status_(status),
    indicatePassFail_(ReadIndicatePassFail(components->GetSettings()))
{
    if (configurations_) {
        const auto& section = configurations_->GetTimeCalibration();
        retryCount_ = section.GetRetryCount();
        retryDelayMs_ = section.GetRetryDelayInMs();
    }
    // Every attempt may hold the loop for a head query and the server's
    // time-out: the count and the pause between attempts stay bounded.
    if (retryCount_ > kMaxRetryCount) {
        LOG(WARNING) << "RetryCount " << retryCount_ << " is limited to " << kMaxRetryCount;
        retryCount_ = kMaxRetryCount;
    }
    // A negative delay becomes 0, and one above the limit becomes the limit.
    retryDelayMs_ = std::clamp(retryDelayMs_, 0, kMaxRetryDelayMs);
    // With no head there is no signal to connect; the calibration then fails on its missing first
    // reading.
    if (auto* completed = head_ ? head_->GetAsyncJobCompleted() : nullptr) {
        completed->Connect(sigc::mem_fun(*this, &AppStateRunTimeCalibration::SimpleHeadControllerAsyncJobDone));
    }
}

AppStateRunTimeCalibration::~AppStateRunTimeCalibration() = default;

void AppStateRunTimeCalibration::OnEnter()
{
    domain_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateRunTimeCalibration::OnReEnter()
{
    // Control can return here more than once. Just the first return starts the calibration; a
    // later one redraws the progress and leaves the timers alone.
    if (started_) {
        ShowCalibrationProgress();
        return;
    }
    started_ = true;
    // After a successful run the finished state replaces this 1 with 2, and with 0 when it is
    // left.
    GetDomain().SetCalibrationStatus(1);
    startTime_ = mainloop_->GetMonotonicSeconds();
    ShowCalibrationProgress();
    // A measurement can hold the loop, so it is started from a timer and OnReEnter returns first.
    startTimer_ = mainloop_->CreateTimerTask([this] { return StartTimeCalibration(); },
                                             kesto::Duration(kStartDelay));
}

bool AppStateRunTimeCalibration::StartTimeCalibration()
{
    LOG(INFO) << "Starting time calibration";
    ExecuteTimeMeasurement([this] { OnFirstSetTaken(); });
    // A timer task that returns false is not repeated; true asks for another turn.
    return false;
}

void AppStateRunTimeCalibration::OnFirstSetTaken()
{
    // The wait is counted from the end of the first set, so the start delay and any retries do not
    // shorten the distance between the two sets.
    finishTimer_ = mainloop_->CreateTimerTask([this] { return FinishTimeCalibration(); },
                                              status_->GetTargetDuration());
    startTime_ = mainloop_->GetMonotonicSeconds();
    updateTimer_ = mainloop_->CreateTimerTask([this] { return UpdateScreen(); }, kesto::Duration(kScreenPeriod));
    // Redrawing the progress would close an abort dialog the user has opened meanwhile.
    if (!abortDialog_) {
        ShowCalibrationProgress();
    }
}

bool AppStateRunTimeCalibration::FinishTimeCalibration()
{
    LOG(INFO) << "Finish time calibration";
    ExecuteTimeMeasurement([this] { OnSecondSetTaken(); });
    return false;
}

void AppStateRunTimeCalibration::OnSecondSetTaken()
{
    // Set whether or not the certificate can be sent, so that UpdateScreen ends its timer on the
    // next turn.
    finished_ = true;
    if (!SetCertificate()) {
        LOG(ERROR) << "Could not set certificate";
        OnError(kHeadCommunicationFailed);
    }
}

// Repeats incomplete attempts, then commits the last one and calls whenDone if it was complete.
// With retryCount_ 2, a failed first attempt returns true and the timer runs the second; if that
// fails too, 2 < 2 is false and its partial values go to CommitMeasurement, which picks the error.
// With retryCount_ 0 nothing is measured, and the empty values end as a head error.
void AppStateRunTimeCalibration::ExecuteTimeMeasurement(std::function<void()> whenDone)
{
    // The counter is a member because the direct call and the later timer turns must share it.
    attempts_ = 0;
    auto attempt = [this, whenDone = std::move(whenDone)]() -> bool {
        Attempt values;
        if (attempts_ < retryCount_) {
            ++attempts_;
            values = MeasureOnce();
            if (!values.Complete() && attempts_ < retryCount_) {
                LOG(WARNING) << "Failed to retrieve at least one time measurement. Retry...";
                return true;  // again after the retry delay
            }
        }
        if (CommitMeasurement(values)) {
            whenDone();
        }
        return false;
    };
    // The first attempt at once; further ones as turns of the loop.
    if (!attempt()) {
        return;
    }
    retryTimer_ = mainloop_->CreateTimerTask(std::move(attempt), std::chrono::milliseconds(retryDelayMs_));
}

// The server query is bracketed by two head readings, so the order of the three calls matters.
AppStateRunTimeCalibration::Attempt AppStateRunTimeCalibration::MeasureOnce()
{
    Attempt values;
    values.headBefore = head_ ? head_->GetRawValues() : std::nullopt;
    // Without the first reading the attempt has failed: the server is not asked.
    if (!values.headBefore) {
        return values;
    }
    values.server = NTPClient::GetTime(timeServer_);
    values.headAfter = head_ ? head_->GetRawValues() : std::nullopt;
    return values;
}

// Stores readings in the order taken and stops at the first missing one. If the server gave
// nothing, the first head reading is already in the status when the NTP error is raised; returning
// false keeps whenDone from running on such a partial set.
bool AppStateRunTimeCalibration::CommitMeasurement(const Attempt& attempt)
{
    if (!attempt.headBefore) {
        LOG(ERROR) << "Could not get time from head before server";
        OnError(kHeadCommunicationFailed);
        return false;
    }
    LOG(DEBUG) << "Add head time measurement";
    status_->AddHeadMeasurement(*attempt.headBefore);
    if (!attempt.server) {
        LOG(ERROR) << "Could not get time from server";
        OnError(kNtpCommunicationFailed);
        return false;
    }
    LOG(DEBUG) << "Add NTP time measurement";
    status_->AddNtpMeasurement(*attempt.server);
    if (!attempt.headAfter) {
        LOG(ERROR) << "Could not get time from head after server";
        OnError(kHeadCommunicationFailed);
        return false;
    }
    LOG(DEBUG) << "Add head time measurement";
    status_->AddHeadMeasurement(*attempt.headAfter);
    return true;
}

// True means that the write was requested, not that it succeeded; the outcome arrives in
// SimpleHeadControllerAsyncJobDone. On false nothing was sent, and the caller raises the head
// communication error, even for an unexpected calibration type.
bool AppStateRunTimeCalibration::SetCertificate()
{
    const auto headInformation = head_ ? head_->GetHeadInformationData() : std::nullopt;
    // Stays empty without a login service or user manager, which does not stop the certificate.
    std::optional<std::string> company;
    const auto login = components_->GetLoginService();
    const auto users = components_->GetUserManager();
    if (login && users) {
        company = users->GetCompanyTag(login->GetSessionId());
    }
    if (!headInformation) {
        LOG(ERROR) << "Failed to get device information from head";
        return false;
    }
    Head::CertificateType type{};
    switch (calibrationType_) {
    case 0: type = Head::CertificateType::kTimeAsFound; break;
    case 1: type = Head::CertificateType::kTimeAsLeft; break;
    default: LOG(ERROR) << "Unexpected calibration type"; return false;
    }
    const auto result = status_->GetResult();
    if (!result) {
        LOG(ERROR) << "Failed to get time calibration result";
        return false;
    }
    const auto settings = components_->GetSettings();
    const auto certificate = CreateTimeCertificate(
        company, settings ? settings->GetSettingsRepository() : nullptr, components_->GetVersionInfo(),
        components_->GetComponentsInfo(), *headInformation, timeServer_, *result, indicatePassFail_);
    LOG(INFO) << "Sending time certificate to head";
    // Set before the call, so a completion signalled from within it would still be recognised.
    // head_ cannot be null here, because headInformation came from it.
    certificateRequested_ = true;
    head_->SetCertificateAsync(certificate, type);
    return true;
}

bool AppStateRunTimeCalibration::UpdateScreen()
{
    if (finished_) {
        LOG(DEBUG) << "Time calibration update is finished";
        return false;
    }
    // The timer keeps ticking behind the dialog, so the display resumes once the dialog is closed.
    if (abortDialog_ || !screen_) {
        return true;
    }
    const kesto::Duration target = status_->GetTargetDuration();
    const kesto::Duration remaining = GetRemainingTime();
    screen_->UpdateProgressScreen(target, remaining < kesto::Duration::zero() ? target : remaining, 0);
    return true;
}

void AppStateRunTimeCalibration::SimpleHeadControllerAsyncJobDone(bool success,
                                                                  gas::SimpleHeadControllerAsyncJob job)
{
    LOG(DEBUG) << "Async Job done";
    // Only the certificate write this state started moves it on.
    if (!certificateRequested_ || job != gas::SimpleHeadControllerAsyncJob::SetCertificate) {
        return;
    }
    // Cleared before moving on, so a repeated completion signal cannot change the state twice.
    certificateRequested_ = false;
    if (success) {
        LOG(INFO) << "Time calibration finished";
        GetDomain().ChangeToStateTimeCalibrationFinished();
    } else {
        LOG(ERROR) << "Could not set certificate async";
        OnError(kHeadCommunicationFailed);
    }
}

void AppStateRunTimeCalibration::OnPowerButtonPressed()
{
    if (aborted_) {
        return;
    }
    // A second press while the dialog is open dismisses it and returns to the progress.
    if (abortDialog_) {
        ShowCalibrationProgress();
        return;
    }
    if (!screen_) {
        return;
    }
    // sigc::hide drops the argument the dialog's callbacks receive, since both handlers take none.
    abortDialog_ = screen_->ShowAbortTimeCalibrationDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateRunTimeCalibration::AbortTimeCalibration)),
        sigc::hide(sigc::mem_fun(*this, &AppStateRunTimeCalibration::ShowCalibrationProgress)));
}

void AppStateRunTimeCalibration::AbortTimeCalibration()
{
    // Guards against a second audit entry and a second domain change.
    if (aborted_) {
        return;
    }
    aborted_ = true;
    if (audit_) {
        audit_->Write(report::IAudittrailWriter::kCategoryCalibration, "Time calibration was aborted by user");
    }
    domain_->ChangeToDomainMenuScreen();
}

void AppStateRunTimeCalibration::ShowCalibrationProgress()
{
    abortDialog_.reset();
    if (!screen_) {
        return;
    }
    const kesto::Duration remaining = GetRemainingTime();
    progressScreen_ = screen_->ShowTimeCalibrationProgressScreen(
        remaining < kesto::Duration::zero() ? status_->GetTargetDuration() : remaining,
        sigc::hide(sigc::mem_fun(*this, &AppStateRunTimeCalibration::OnPowerButtonPressed)));
}

// Can go negative: with a target of 3 s, 2 s elapsed gives 1 s, but 5 s gives -2 s, for which both
// callers show the full target instead. A startTime_ of 0 counts as not started.
kesto::Duration AppStateRunTimeCalibration::GetRemainingTime() const
{
    const kesto::DateTime elapsed = startTime_ == 0 ? 0 : mainloop_->GetMonotonicSeconds() - startTime_;
    return status_->GetTargetDuration() - std::chrono::seconds(elapsed);
}

}  // namespace korvan::core
