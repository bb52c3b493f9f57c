/*
 * Closes a flow calibration: it rates the measured points, sends the certificate to the head,
 * seals or unseals the instrument and then shows the result. Control runs through callbacks:
 * OnEnter starts the head initialization subroutine, OnReEnter requests the certificate, and the
 * report of each head job this state started picks the next step. One job at a time is awaited in
 * awaitedJob_, which has to be set before that job is started. Until resultShown_ is true, opening
 * a session and logging in are refused. Failures on the way go through Fail to the error domain.
 */
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationFinished.h"

#include <sigc++/adaptors/hide.h>

#include <exception>
#include <string>
#include <utility>

#include "head_generated.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/gas/calibration/FlowCertificateData.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

// components is moved into the base class first, so the initializers below read components_; the
// parameter must not be used any more.
AppStateFlowCalibrationFinished::AppStateFlowCalibrationFinished(
    std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain, const int& calibrationType,
    const bool& performAdjustment, std::shared_ptr<gas::ISimpleHeadController> headController,
    std::shared_ptr<AnemometerController> anemometerController,
    const settings::configuration::SimpleHeadController& section,
    std::shared_ptr<SettingsRepository> settingsRepository,
    std::shared_ptr<ComponentsInfo> componentsInfo, std::shared_ptr<VersionInfo> versionInfo,
    std::vector<std::shared_ptr<gas::CalibrationStatus>> calibrationStatuses,
    std::shared_ptr<report::IAudittrailWriter> auditWriter) :
    AppStateOf(std::move(components), domain),
    calibrationType_(calibrationType),
    performAdjustment_(performAdjustment),
    head_(std::move(headController)),
    anemometer_(std::move(anemometerController)),
    settingsRepository_(std::move(settingsRepository)),
    componentsInfo_(std::move(componentsInfo)),
    versionInfo_(std::move(versionInfo)),
    userManager_(components_->GetUserManager()),
    loginService_(components_->GetLoginService()),
    calibrationStatuses_(std::move(calibrationStatuses)),
    operationMode_(section.GetOperationMode()),
    audit_(std::move(auditWriter))
{
    if (settingsRepository_) {
        try {
            // A read that throws is logged and leaves indicatePassFail_ at its initial value, so a
            // missing setting does not stop the calibration from finishing.
            indicatePassFail_ = settingsRepository_->GetSettings().GetValue<bool>("IndicatePassFailCalibration");
        } catch (const std::exception& error) {
            LOG(ERROR) << "IndicatePassFailCalibration could not be read: " << error.what();
        }
    }
    if (head_) {
        if (auto* signal = head_->GetAsyncJobCompleted()) {
            jobConnection_ = signal->Connect(
                sigc::mem_fun(*this, &AppStateFlowCalibrationFinished::SimpleHeadControllerAsyncJobDone));
        }
    }
}

AppStateFlowCalibrationFinished::~AppStateFlowCalibrationFinished()
{
    // The handler is bound to this object while the head is shared with others. Without the
    // disconnect, a job that completes after this state is gone would call into a destroyed
    // object.
    if (jobConnection_ && head_) {
        if (auto* signal = head_->GetAsyncJobCompleted()) {
            signal->Disconnect(*jobConnection_);
        }
    }
}

void AppStateFlowCalibrationFinished::OnEnter()
{
    // With the head on, the certificate goes out inside this call.
    domain_->EnterSubroutineDomainSimpleHeadInitialization(false);
    // Runs after the subroutine call, so a certificate sent inside it is audited before the passed
    // or failed row. The job handler reads calibrationResult_, hence the job's report has to
    // arrive after this assignment.
    calibrationResult_ = EvaluateCalibrationResults();
}

void AppStateFlowCalibrationFinished::OnReEnter()
{
    // The latch makes the request a one-time affair: a further re-entry neither sends a second
    // certificate nor starts a second timer.
    if (certificateRequested_) {
        return;
    }
    certificateRequested_ = true;
    const auto mainloop = components_->GetMainloop();
    // A head still running its blower gets time to stop, polled every kHeadRestPoll. Without a
    // main loop there is no timer to wait with, so the certificate is sent at once.
    if (IsHeadMoving() && mainloop) {
        headRestTimer_ = mainloop->CreateTimerTask([this] { return SendCertificateOnceHeadRests(); }, kHeadRestPoll);
        return;
    }
    if (!SendCertificate()) {
        Fail();
    }
}

bool AppStateFlowCalibrationFinished::IsHeadMoving() const
{
    // Without a head, or with its state unknown, the optional is empty and equals none of the
    // states below, so the head counts as resting.
    const auto state = head_ ? head_->GetSimpleHeadState() : std::nullopt;
    return state == gas::SimpleHeadState::StartMeasuring || state == gas::SimpleHeadState::Measuring ||
           state == gas::SimpleHeadState::StopMeasuring || state == gas::SimpleHeadState::StartCalibrating ||
           state == gas::SimpleHeadState::Calibrating;
}

bool AppStateFlowCalibrationFinished::SendCertificateOnceHeadRests()
{
    // The counter goes down only on polls that find the head moving. Were headRestPolls_ 3, two
    // such polls would return true and keep the timer going, and the third would send the
    // certificate although the head still moves, so the wait is bounded.
    if (IsHeadMoving() && --headRestPolls_ > 0) {
        return true;
    }
    if (!SendCertificate()) {
        Fail();
    }
    return false;
}

void AppStateFlowCalibrationFinished::OnWebConfirmDialog()
{
    // Also the callback of the result screen's button, so the web and the screen leave the result
    // the same way.
    domain_->ChangeToDomainMenuScreen();
}

// One missing or out-of-tolerance status fails the whole run and ends the loop, so a failed run
// writes a single row however many points failed. An empty list holds no failure and counts as
// good.
int AppStateFlowCalibrationFinished::EvaluateCalibrationResults()
{
    const std::string parameter = "Type: " + gas::CalibrationTypeToString(calibrationType_);
    for (const auto& status : calibrationStatuses_) {
        if (!status || !status->IsWithinTolerance()) {
            if (audit_) {
                audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryCalibration, "Flow calibration failed",
                                           parameter);
            }
            GetDomain().EndRowWritten();
            return kFailed;
        }
    }
    // The setting only chooses how a good run is named, passed or merely finished; a failure is
    // reported as such either way.
    const int result = indicatePassFail_ ? kPassed : kFinished;
    if (audit_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryCalibration,
                                   result == kPassed ? "Flow calibration passed" : "Flow calibration finished",
                                   parameter);
    }
    GetDomain().EndRowWritten();
    return result;
}

// Returns false if the data for the certificate cannot be gathered, and the callers then call
// Fail. True only means the job was handed to the head; whether it succeeded is told later to
// SimpleHeadControllerAsyncJobDone.
bool AppStateFlowCalibrationFinished::SendCertificate()
{
    const auto headInformation = head_ ? head_->GetHeadInformationData() : std::nullopt;
    const auto anemometerInformation = anemometer_ ? anemometer_->GetDeviceInfo() : std::nullopt;
    std::optional<std::string> company;
    if (userManager_ && loginService_) {
        company = userManager_->GetCompanyTag(loginService_->GetSessionId());
    }
    // Past this check head_ cannot be null, because the information is only ever read through it;
    // the calls on head_ further down rely on that.
    if (!headInformation) {
        LOG(ERROR) << "Failed to get device information from head";
        return false;
    }
    if (!anemometerInformation) {
        LOG(ERROR) << "Failed to get device information from anemometer";
        return false;
    }
    std::optional<kesto::DateTime> lastAdjustment;
    std::optional<std::string> lastAdjustmentSerial;
    Head::CertificateType certificateType{};
    const bool asLeft = calibrationType_ == static_cast<int>(gas::CalibrationType::kAsLeft);
    // An adjustment made in this run is itself the last adjustment, so the present time and the
    // connected anemometer's serial number are recorded.
    if (asLeft && performAdjustment_) {
        lastAdjustment = kesto::SystemTime::GetRealtimeUtcClock();
        lastAdjustmentSerial = std::to_string(anemometerInformation->regSerial);
        certificateType = Head::CertificateType::kFlowAsLeft;
    } else if (asLeft || calibrationType_ == static_cast<int>(gas::CalibrationType::kAsFound)) {
        // Without an adjustment in this run, date and serial number are carried over from the
        // As-Left certificate the head holds. If it holds none, both stay empty.
        if (const auto stored = head_->GetFlowCertificateAsLeft()) {
            lastAdjustment = CertificateJson::GetInt64(*stored, "Calibration", "LastAdjustmentDate");
            lastAdjustmentSerial =
                CertificateJson::GetString(*stored, "Anemometer", "LastAdjustmentReferenceDeviceSerialNumber");
        }
        certificateType = asLeft ? Head::CertificateType::kFlowAsLeft : Head::CertificateType::kFlowAsFound;
    } else {
        LOG(ERROR) << "Unexpected calibration type";
        return false;
    }
    const gas::FlowCertificateData certificate(operationMode_, company, settingsRepository_, calibrationStatuses_,
                                               versionInfo_, componentsInfo_, *headInformation, lastAdjustment,
                                               lastAdjustmentSerial, indicatePassFail_);
    const std::string number = CertificateJson::GetString(certificate.GetJson(), "Calibration", "CertificateId");
    if (audit_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryCalibration, "Flow calibrated",
                                   "Certificate number: " + number);
    }
    // Set before the call, so that a report coming back quickly already finds its job awaited
    // instead of being dropped as someone else's.
    awaitedJob_ = gas::SimpleHeadControllerAsyncJob::SetCertificate;
    head_->SetCertificateAsync(certificate, certificateType);
    return true;
}

void AppStateFlowCalibrationFinished::SimpleHeadControllerAsyncJobDone(bool success,
                                                                      gas::SimpleHeadControllerAsyncJob job)
{
    // Jobs others started (a signing, a configuration) are none of this state's business.
    if (!awaitedJob_ || job != *awaitedJob_) {
        return;
    }
    // Cleared before the next step is chosen, since the branches below may set it to the seal or
    // unseal job. Clearing it at the end would make that job's report be ignored and the result
    // never show.
    awaitedJob_.reset();
    if (!success) {
        LOG(ERROR) << "Failed to send certificate data to head";
        Fail();
        return;
    }
    // An awaited job other than the certificate is the seal or unseal started below, the last step
    // before the result.
    if (job != gas::SimpleHeadControllerAsyncJob::SetCertificate) {
        ShowResultScreen(calibrationResult_);
        return;
    }
    if (calibrationResult_ == kFailed) {
        LOG(INFO) << "Does not seal device because at least one calibration did not pass";
        ShowResultScreen(calibrationResult_);
        return;
    }
    // The instrument's mode decides, not the type of whoever is logged in.
    const bool userless = userManager_ && userManager_->GetUserManagementMode() == user::UserManagementMode::kUserless;
    // After a good run, userless mode unseals for either calibration type. Otherwise an As-Left
    // run seals, and an As-Found run leaves the seal alone and goes straight to the result. A
    // missing user manager counts as not userless.
    if (userless) {
        awaitedJob_ = gas::SimpleHeadControllerAsyncJob::UnsealDevice;
        head_->UnsealDeviceAsync(true);
    } else if (calibrationType_ == static_cast<int>(gas::CalibrationType::kAsLeft)) {
        awaitedJob_ = gas::SimpleHeadControllerAsyncJob::SealDevice;
        head_->SealDeviceAsync();
    } else {
        ShowResultScreen(calibrationResult_);
    }
}

// Status and resultShown_ are set even without a screen, so a run followed over the web ends too
// and logins open up again.
void AppStateFlowCalibrationFinished::ShowResultScreen(int result)
{
    if (screen_) {
        resultScreen_ = screen_->ShowCalibrationResultScreen(
            result, sigc::hide(sigc::mem_fun(*this, &AppStateFlowCalibrationFinished::OnWebConfirmDialog)));
        if (resultScreen_) {
            resultScreen_->ShowLayer("$[Button]");
            resultScreen_->Update();
        }
    }
    GetDomain().SetCalibrationStatus(2);
    resultShown_ = true;
}

int AppStateFlowCalibrationFinished::GetLoginReadyState() const
{
    // Zero until the result is shown keeps a login change from happening in the middle of the
    // certificate and seal jobs; afterwards the base class decides.
    return resultShown_ ? AppStateLoginAllowed::GetLoginReadyState() : 0;
}

kesto::ErrorCode AppStateFlowCalibrationFinished::OnWebOpenSession(user::SessionId* session, const kesto::Binary& token)
{
    return resultShown_ ? AppStateLoginAllowed::OnWebOpenSession(session, token) : kOpenSessionNotAllowed;
}

kesto::ErrorCode AppStateFlowCalibrationFinished::OnWebOpenSessionWithUsername(user::SessionId* session,
                                                                               const std::string& userName)
{
    return resultShown_ ? AppStateLoginAllowed::OnWebOpenSessionWithUsername(session, userName)
                        : kOpenSessionNotAllowed;
}

kesto::ErrorCode AppStateFlowCalibrationFinished::OnWebLogIn(user::SessionId session, const std::string& password)
{
    if (!resultShown_) {
        return kLoginNotAllowed;
    }
    return AppStateLoginAllowed::OnWebLogIn(session, password);
}

void AppStateFlowCalibrationFinished::InitScreen()
{
    // A rebuilt screen gets the result drawn again; before the result there is nothing of this
    // state to restore.
    if (resultShown_) {
        ShowResultScreen(calibrationResult_);
    }
}

void AppStateFlowCalibrationFinished::Fail()
{
    // The status is reset while the calibration domain is still the current one; the next call
    // leaves it.
    GetDomain().SetCalibrationStatus(0);
    domain_->ChangeToDomainError(StateDomainFlowCalibration::kCalibrationAborted);
}

}  // namespace korvan::core
