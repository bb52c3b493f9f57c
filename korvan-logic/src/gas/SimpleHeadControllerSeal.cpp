/*
 * Holds the seal's state in one cached date, sealBreakDate_, where empty or 0 means sealed.
 * Sealing and unsealing are the same head write with a different date, and
 * SimpleHeadMessageReceived updates the cache once the head has confirmed it. Unsealing dates the
 * break at the current time, or at the end of the permitted delay after the flow calibration if
 * that has passed.
 */
#include "korvan-logic/gas/SimpleHeadController.h"

#include "gas/SimpleHeadControllerCodes.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::gas {

bool SimpleHeadController::IsDeviceSealed()
{
    return !sealBreakDate_ || *sealBreakDate_ == 0;
}

// The validity runs from the break, not from now: a seal broken on 1 March 2024 with 12 months,
// asked on 1 February 2025, gives the period up to 1 March 2025. A break date still ahead gives
// none.
std::optional<kesto::TimePeriod> SimpleHeadController::GetRemainingSealBreakTime()
{
    if (IsDeviceSealed()) {
        return std::nullopt;
    }
    const auto now = Now();
    if (now < *sealBreakDate_) {
        return std::nullopt;
    }
    return kesto::TimePeriod(now, kesto::AddMonths(*sealBreakDate_, static_cast<int>(flowValidityMonths_)));
}

void SimpleHeadController::SealDeviceAsync()
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        Refuse(Job::SealDevice);
        return;
    }
    step_ = 7;
    if (!KeepHeadWrite(Job::SealDevice) || !commands_->SetSealBreakDateAsync({0})) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send Seal Instrument");
        EndJob(false, Job::SealDevice);
    }
}

// Without a repository or the setting the delay is 0 months, so a past calibration is not within
// it and the break gets the calibration's own date.
int SimpleHeadController::GetMaxSealBreakDelayMonths() const
{
    if (settingsRepository_) {
        if (const auto* value = settingsRepository_->FindSetting<kesto::SettingsValue<int>>("MaxSealBreakDelayMonths")) {
            return value->GetValue();
        }
    }
    return 0;
}

bool SimpleHeadController::IsWithinMaxSealBreakDelay(kesto::DateTime calibrationDate, int maxMonths) const
{
    return kesto::TimePeriod(calibrationDate, Now()).GetMonths() < maxMonths;
}

// An already broken seal is refused unless force is set, which then writes a new break date over
// the old one.
void SimpleHeadController::UnsealDeviceAsync(bool force)
{
    if (IsHeadInErrorOrUnavailable() || (!IsDeviceSealed() && !force) || IsAsyncJobRunning()) {
        Refuse(Job::UnsealDevice);
        return;
    }
    auto calibration = GetCalibrationDate(Head::CertificateType::kFlowAsLeft);
    if (!calibration) {
        LOG(ERROR) << "Did not find flow calibration date, using 0 (1.1.1970) as default";
        calibration = 0;
    }
    const int maxMonths = GetMaxSealBreakDelayMonths();
    const bool within = IsWithinMaxSealBreakDelay(*calibration, maxMonths);
    // With a limit of 6 months and a calibration on 15 October 2024, unsealing on 15 June 2025 is
    // 8 months later, so the break is dated 15 April 2025.
    const kesto::DateTime breakDate = within ? Now() : kesto::AddMonths(*calibration, maxMonths);
    step_ = 8;
    // Held until the head's answer, when it becomes sealBreakDate_.
    pendingBreakDate_ = breakDate;
    LOG(TRACE) << "Before setting seal break date";
    if (!KeepHeadWrite(Job::UnsealDevice) || !commands_->SetSealBreakDateAsync({breakDate})) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to unseal instrument");
        EndJob(false, Job::UnsealDevice);
        return;
    }
    LOG(TRACE) << "After setting seal break date";
    if (!within) {
        // Written once the command is sent, without waiting for the head to confirm the date.
        writer_->WriteWithParameter(IAudittrailWriter::kCategoryWarning,
                                    "Seal was broken after maximum seal break delay time",
                                    kesto::DateTimeToLocalString(breakDate));
    }
    LOG(TRACE) << "End of unseal";
}

}  // namespace korvan::gas
