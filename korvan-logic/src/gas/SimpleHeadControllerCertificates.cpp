/*
 * Keeps the flow and time certificates, each as left and as found, as optional JSON, and derives
 * from them the remaining validity, the calibration verdict and the points to calibrate. A
 * certificate read from the head arrives in OnCertificateReceived and fills its cache. One being
 * written waits in pendingFlow_ or pendingTime_, with pendingType_ naming its place, and is cached
 * when the head confirms it in SetCertificateAsyncCallback. Signing works on a copy and then takes
 * the same write path, after its audit row is stored.
 */
#include "korvan-logic/gas/SimpleHeadController.h"

#include <algorithm>

#include "gas/SimpleHeadControllerCodes.h"
#include "kesto-settings/SettingsList.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::gas {
namespace {

// Told at the next start for a signed certificate whose write into the head
// the program's end cut off: the head may or may not hold it.
constexpr const char* kSigningNotConfirmed = "Certificate signing not confirmed";

// The way back from the numbers GetOperationModeText uses. SLPM has no branch of its own: it gets
// 0 like an empty or unknown text.
int OperationModeOf(const std::string& text)
{
    if (text == "LPM") {
        return 1;
    }
    if (text == "NLPM") {
        return 2;
    }
    if (text == "RPML") {
        return 3;
    }
    return 0;
}

// One failed result fails the whole certificate. The match is exact, and an empty result list
// counts as not failed.
bool AnyFailed(const Json::Value& certificate)
{
    for (const auto& result : FlowCertificateData::GetStringList(certificate, "Calibration", "Result")) {
        if (result == "Failed") {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- the cached certificates and what they allow

std::optional<Json::Value>* SimpleHeadController::Cache(Head::CertificateType type)
{
    // Returns the place itself, so callers can read or replace it. A null pointer means an unknown
    // type, while an empty optional behind a valid pointer means no certificate is held; callers
    // have to tell the two apart.
    switch (type) {
    case Head::CertificateType::kFlowAsLeft:
        return &flowAsLeft_;
    case Head::CertificateType::kFlowAsFound:
        return &flowAsFound_;
    case Head::CertificateType::kTimeAsLeft:
        return &timeAsLeft_;
    case Head::CertificateType::kTimeAsFound:
        return &timeAsFound_;
    }
    return nullptr;
}

std::optional<std::int64_t> SimpleHeadController::GetCalibrationDate(Head::CertificateType type)
{
    const auto* cache = Cache(type);
    if (cache == nullptr || !*cache) {
        return std::nullopt;
    }
    // The first star reaches the optional, the second the JSON in it, which the test above has
    // shown to be there.
    return CertificateJson::GetInt64(**cache, "Calibration", "CalibrationDate");
}

// Counts from the timer's as-left certificate, not the flow one. With 12 months configured and a
// calibration 3 months old, the period runs from now to about 9 months ahead.
std::optional<kesto::TimePeriod> SimpleHeadController::GetRemainingCalibrationValidity()
{
    const auto date = GetCalibrationDate(Head::CertificateType::kTimeAsLeft);
    if (!date) {
        return std::nullopt;
    }
    const auto now = Now();
    // A calibration date ahead of the clock gives no period, as it would otherwise show more
    // validity than the configured months.
    if (now < *date) {
        return std::nullopt;
    }
    return kesto::TimePeriod(now, kesto::AddMonths(*date, static_cast<int>(timeValidityMonths_)));
}

// The calibration and the seal both limit use, so the lesser period counts, and the seal's on a
// tie. If either is unknown the result is unknown too, not the other one's period.
std::optional<kesto::TimePeriod> SimpleHeadController::GetRemainingValidity()
{
    const auto calibration = GetRemainingCalibrationValidity();
    const auto seal = GetRemainingSealBreakTime();
    if (!calibration || !seal) {
        return std::nullopt;
    }
    return *calibration < *seal ? calibration : seal;
}

// Asks only whether a flow as-left certificate is held, not what it says. Failed results are the
// business of HasLastCalibrationFailed, so callers that care need both.
bool SimpleHeadController::IsSamplingAllowed() const
{
    if (flowAsLeft_) {
        return true;
    }
    LOG(WARNING) << "Sampling not allowed. Flow calibration is missing";
    return false;
}

// A missing as-left certificate counts as failed, so true can also mean never calibrated or not
// yet read from the head.
bool SimpleHeadController::HasLastCalibrationFailed() const
{
    if (!flowAsLeft_ || !timeAsLeft_) {
        LOG(WARNING) << "Not all certificate as left available";
        return true;
    }
    if (AnyFailed(*flowAsLeft_)) {
        LOG(WARNING) << "Flow certificate as left is failed";
        return true;
    }
    if (CertificateJson::GetString(*timeAsLeft_, "Calibration", "Result") == "Failed") {
        LOG(WARNING) << "Timer certificate as left is failed";
        return true;
    }
    const auto date = [](const Json::Value& c) { return CertificateJson::GetInt64(c, "Calibration", "CalibrationDate"); };
    // An as-found result matters only when it is newer than the as-left one. Found failed at time
    // 200 after left at 100 is a failure; found at 100 and left at 200 means a later calibration
    // replaced it. Equal times leave the as-left verdict standing.
    if (flowAsFound_ && date(*flowAsFound_) > date(*flowAsLeft_) && AnyFailed(*flowAsFound_)) {
        LOG(WARNING) << "Flow certificate as found is failed";
        return true;
    }
    if (timeAsFound_ && date(*timeAsFound_) > date(*timeAsLeft_) &&
        CertificateJson::GetString(*timeAsFound_, "Calibration", "Result") == "Failed") {
        LOG(WARNING) << "Timer certificate as found is failed";
        return true;
    }
    return false;
}

// Builds the points from three parallel lists of the flow as-left certificate, joined by position,
// and keeps those whose slot is enabled in the settings. The result follows the certificate's
// order.
std::vector<std::shared_ptr<CalibrationPoint>> SimpleHeadController::GetCalibrationPoints()
{
    std::vector<std::shared_ptr<CalibrationPoint>> points;
    if (!flowAsLeft_) {
        return points;
    }
    const auto slots = FlowCertificateData::GetIntList(*flowAsLeft_, "Measurements", "Slot");
    const auto lids = FlowCertificateData::GetStringList(*flowAsLeft_, "Measurements", "LidType");
    const auto flows = FlowCertificateData::GetFloatList(*flowAsLeft_, "Measurements", "TargetFlow");
    const int mode = OperationModeOf(CertificateJson::GetString(*flowAsLeft_, "Measurements", "OperationMode"));
    // The shortest list sets the limit, so no index runs past an end. With 3 slots, 3 lids and 2
    // flows, 2 points are considered and the third slot is left out.
    const std::size_t count = std::min({slots.size(), lids.size(), flows.size()});
    if (count != slots.size() || count != lids.size() || count != flows.size()) {
        LOG(ERROR) << "Flow certificate lists of unequal length (" << slots.size() << ", " << lids.size() << ", "
                   << flows.size() << "); using the first " << count << " points";
    }
    // Stays empty without a repository or the setting, and then no slot is found below and no
    // points are returned.
    std::vector<kesto::CalibrationSlot> configured;
    if (settingsRepository_) {
        if (const auto* list = settingsRepository_->FindSetting<SettingsSchema::CalibrationSlotList>(
                "SamplingCalibrationSlots")) {
            for (const auto& element : list->GetElements()) {
                configured.push_back(element.GetValidatedValue());
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Matched by slot number, not by position in the settings. If a number is configured
        // twice, the first entry decides whether it is enabled.
        const auto found = std::find_if(configured.begin(), configured.end(),
                                        [&](const kesto::CalibrationSlot& s) { return s.Slot == slots[i]; });
        if (found != configured.end() && found->Enable) {
            points.push_back(std::make_shared<CalibrationPoint>(lids[i], flows[i], mode, slots[i]));
        }
    }
    return points;
}

// ---- reading and writing them on the head

void SimpleHeadController::OnCertificateReceived(const Certificate& certificate)
{
    // An empty text leaves the cache untouched, and the job still goes on with success: a head
    // that holds no certificate is not a failed read.
    if (!certificate.blob.empty()) {
        auto* cache = Cache(certificate.type);
        if (cache != nullptr) {
            const bool flow = certificate.type == Head::CertificateType::kFlowAsLeft ||
                              certificate.type == Head::CertificateType::kFlowAsFound;
            std::optional<Json::Value> json;
            // A certificate whose device signature fails, or was made with a key
            // this instrument does not trust, counts as unsigned.
            std::vector<kesto::Binary> trusted;
            if (deviceKeys_) {
                trusted.push_back(deviceKeys_->GetPublicKey());
            }
            if (flow) {
                if (auto parsed = FlowCertificateData::FromJsonString(certificate.blob, trusted)) {
                    json = parsed->GetJson();
                }
            } else if (auto parsed = TimeCertificateData::FromJsonString(certificate.blob)) {
                // The flow parser above takes the keys itself, while the time parser takes only
                // the text. The signature check is therefore a call of its own, made before
                // GetJson supplies what is cached.
                parsed->CheckDeviceSignature(trusted);
                json = parsed->GetJson();
            }
            // Text that cannot be parsed still overwrites the cache, with nothing, so an older
            // certificate does not stand in for the unreadable one. The job continues as after a
            // good read.
            if (!json) {
                LOG(ERROR) << "Certificate of type " << static_cast<int>(certificate.type) << " is no JSON";
            }
            *cache = std::move(json);
        }
    }
    ContinueInAsyncStateMachine(true);
}

// Runs when the head confirms a write and relies on pendingType_ and the pending JSON set before
// sending. After a reset both pending values are empty, so the same assignment clears the cache.
void SimpleHeadController::SetCertificateAsyncCallback()
{
    auto* cache = Cache(pendingType_);
    if (cache == nullptr) {
        LOG(ERROR) << "Unexpected certificate type";
    } else {
        const bool flow =
            pendingType_ == Head::CertificateType::kFlowAsLeft || pendingType_ == Head::CertificateType::kFlowAsFound;
        // The cache follows the head only now that the head confirmed the write.
        *cache = flow ? pendingFlow_ : pendingTime_;
    }
    // Cleared before the state machine moves on, so that a following write does not find this
    // one's JSON.
    pendingFlow_.reset();
    pendingTime_.reset();
    ContinueInAsyncStateMachine(true);
}

// Shared by both overloads of SetCertificateAsync. On false the caller must drop its pending JSON
// and end the job.
bool SimpleHeadController::SendCertificate(const Json::Value& json, Head::CertificateType type)
{
    if (IsHeadInErrorOrUnavailable()) {
        return false;
    }
    // Type and step are set before the command goes out, because the handling of the head's answer
    // depends on them.
    pendingType_ = type;
    step_ = 6;
    // The mark for the write comes first, and the && keeps the command from being sent if the mark
    // cannot be kept.
    return KeepHeadWrite(Job::SetCertificate) &&
           commands_->SetCertificateAsync({type, CertificateJson::ToStyledString(json)});
}

void SimpleHeadController::SetCertificateAsync(const FlowCertificateData& certificate, Head::CertificateType type)
{
    // Tested before anything is assigned, so a refused call leaves the running job's pending
    // certificate intact.
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetCertificate);
        return;
    }
    if (type != Head::CertificateType::kFlowAsFound && type != Head::CertificateType::kFlowAsLeft) {
        LOG(ERROR) << "Unexpected flow certificate type";
    }
    pendingFlow_ = certificate.GetJson();
    if (!SendCertificate(certificate.GetJson(), type)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send flow certificate to head");
        pendingFlow_.reset();
        EndJob(false, Job::SetCertificate);
        return;
    }
    // Sent means only that the link accepted the command; the cache still holds the previous
    // certificate until the head confirms.
    writer_->Write(IAudittrailWriter::kCategoryCalibration, "Flow certificate sent to head");
}

// Same path as the flow overload, but through pendingTime_ and without an audit row when the
// command is accepted.
void SimpleHeadController::SetCertificateAsync(const TimeCertificateData& certificate, Head::CertificateType type)
{
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetCertificate);
        return;
    }
    if (type != Head::CertificateType::kTimeAsFound && type != Head::CertificateType::kTimeAsLeft) {
        LOG(ERROR) << "Unexpected time certificate type";
    }
    pendingTime_ = certificate.GetJson();
    if (!SendCertificate(certificate.GetJson(), type)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send time certificate to head");
        pendingTime_.reset();
        EndJob(false, Job::SetCertificate);
    }
}

// Erases a certificate by writing an empty text in its place, under the same job as an ordinary
// write.
void SimpleHeadController::ResetCertificateAsync(Head::CertificateType type)
{
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetCertificate);
        return;
    }
    step_ = 6;
    pendingType_ = type;
    // Both are emptied because the confirmation copies one of them into the cache, and a leftover
    // would bring a certificate back.
    pendingFlow_.reset();
    pendingTime_.reset();
    if (!KeepHeadWrite(Job::SetCertificate) || !commands_->SetCertificateAsync({type, ""})) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to reset certificates in head");
        EndJob(false, Job::SetCertificate);
        return;
    }
    // Unlike a new certificate, the removal shows at once, without waiting for the head. After a
    // reset of the flow as-left certificate, IsSamplingAllowed answers false from here on.
    if (auto* cache = Cache(type)) {
        cache->reset();
    } else {
        LOG(ERROR) << "Unexpected certificate type";
    }
}

// Signs the cached certificate and writes the result to the head. The order matters: sign, check
// for a running job, keep the mark, store the row, then send. Every early return leaves the cached
// certificate as it was.
void SimpleHeadController::SignCertificateAsync(Head::CertificateType type, kesto::UserName user)
{
    const bool flow = type == Head::CertificateType::kFlowAsLeft || type == Head::CertificateType::kFlowAsFound;
    const bool time = type == Head::CertificateType::kTimeAsLeft || type == Head::CertificateType::kTimeAsFound;
    if (!flow && !time) {
        LOG(ERROR) << "Unexpected certificate type";
        return;
    }
    // Cannot be null, as the type test above let only the four known types through; the optional
    // behind it can still be empty.
    const auto* cache = Cache(type);
    const char* failure = flow ? "Failed to sign flow certificate" : "Failed to sign timer certificate";
    if (!*cache) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, failure);
        return;
    }
    CertificateBase signing(**cache);
    // Signed by name and, with the instrument's key, over the whole text.
    const bool signedNow = deviceKeys_ ? signing.Sign(user, *deviceKeys_) : signing.Sign(user);
    Json::Value copy = signing.GetJson();
    if (!signedNow) {
        LOG(WARNING) << (flow ? "Failed to sign flow certificate" : "Failed to sign time certificate");
        writer_->Write(IAudittrailWriter::kCategoryWarning, failure);
        return;
    }
    // Checked again inside SetCertificateAsync, but needed here as well: otherwise the mark and
    // the signed row would be made for a write that is then refused.
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetCertificate);
        return;
    }
    // A certificate signed in someone's name stands in the head only with its
    // row: the row is on the medium before the head is written, and until the
    // head confirms the write its end is kept beside the trail, so that a stop
    // in between is told at the next start as not confirmed.
    if (!KeepHeadWrite(Job::SetCertificate, kSigningNotConfirmed)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, failure);
        return;
    }
    writer_->Write(IAudittrailWriter::kCategoryCalibration, "Certificate signed");
    if (!writer_->StoreWrittenNow()) {
        LOG(ERROR) << "The signing's row was refused: the certificate is not written into the head";
        // No head write follows, so the mark is taken back; left in place, it would report an
        // unconfirmed signing at the next start.
        DropHeadWrite();
        return;
    }
    // Set ahead of the write because SetCertificateAsync can fail and end the job before it
    // returns.
    signingFailure_ = failure;
    if (flow) {
        SetCertificateAsync(FlowCertificateData(copy), type);
    } else {
        SetCertificateAsync(TimeCertificateData(copy), type);
    }
}

}  // namespace korvan::gas
