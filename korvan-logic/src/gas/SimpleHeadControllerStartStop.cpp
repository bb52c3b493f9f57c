/*
 * Starts and stops sampling and the blower with commands that are answered within the call, and
 * writes the outcome into the audit trail. The sampling and calibration variants share StartHead
 * and Stop, where the flag picks the power state needed and the wording of the rows. The blower's
 * start and speed go through SendRecorded, which can hold the command back until after the row is
 * written. blowerStopped_ links StopBlower to the next StartBlower, which must not rely on an
 * outdated head state.
 */
#include "korvan-logic/gas/SimpleHeadController.h"

#include "gas/SimpleHeadControllerCodes.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/RecordedCommand.h"

namespace korvan::gas {

// The power manager must already be in the matching state; it is only asked here, not switched. If
// it is not, the code goes both into the trail and to errorSlot_, and the head is sent nothing.
bool SimpleHeadController::StartHead(bool calibration, const StartSamplingParam& param)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return false;
    }
    // A missing power manager counts as not ready.
    const bool ready = powerManager_ && (calibration ? powerManager_->IsCalibrating() : powerManager_->IsSampling());
    if (!ready) {
        LOG(ERROR) << (calibration ? "Cannot prepare power manager for calibration"
                                   : "Cannot prepare power manager for sampling");
        writer_->WriteCode(HeadCode(kInstrumentNotReady));
        if (!errorSlot_.empty()) {
            errorSlot_(HeadCode(kInstrumentNotReady));
        }
        return false;
    }
    // Kept in the member even if the start then fails, because GetProgress, GetCurrentFlow and
    // GetIntegratedVolume take mode, target and flow rate from it.
    samplingParam_ = param;
    const bool started = commands_->StartSampling(samplingParam_);
    if (started) {
        writer_->Write(calibration ? IAudittrailWriter::kCategoryCalibration : IAudittrailWriter::kCategoryTechnical,
                       "Blower started");
    } else {
        writer_->Write(IAudittrailWriter::kCategoryWarning,
                       calibration ? "Failed to start blower" : "Failed to start sampling");
    }
    return started;
}

bool SimpleHeadController::StartSampling(unsigned targetVolume, const CalibrationPoint& point)
{
    StartSamplingParam param;
    param.operation_mode = operationMode_;
    param.target_volume = targetVolume;
    param.adjustment_slot = point.GetAdjustmentSlot();
    // The fraction is cut off, so 100.9 becomes 100. Zero and negative rates become 0 without a
    // cast, since converting a negative float to an unsigned type can be undefined.
    param.flow_rate = point.GetFlowRate() > 0 ? static_cast<std::uint32_t>(point.GetFlowRate()) : 0U;
    return StartHead(false, param);
}

bool SimpleHeadController::StartCalibrationSampling(int adjustmentSlot, unsigned targetVolume, unsigned flowRate)
{
    StartSamplingParam param;
    param.operation_mode = operationMode_;
    param.target_volume = targetVolume;
    param.adjustment_slot = adjustmentSlot;
    param.flow_rate = flowRate;
    return StartHead(true, param);
}

// The flag affects the rows alone; the head gets the same StopSampling command either way.
bool SimpleHeadController::Stop(bool calibration)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return false;
    }
    if (commands_->StopSampling()) {
        writer_->Write(calibration ? IAudittrailWriter::kCategoryCalibration : IAudittrailWriter::kCategoryTechnical,
                       "Blower stopped");
        return true;
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning,
                   calibration ? "Failed to stop blower" : "Failed to stop sampling");
    return false;
}

bool SimpleHeadController::StopSampling()
{
    return Stop(false);
}

bool SimpleHeadController::StopCalibrationSampling()
{
    return Stop(true);
}

kesto::ErrorCode SimpleHeadController::StopBlower()
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return HeadCode(kHeadError);
    }
    if (commands_->StopBlower()) {
        // The last known head state may still say blowing until the next poll, so StartBlower
        // needs this to know that a full start is due.
        blowerStopped_ = true;
        writer_->Write(IAudittrailWriter::kCategoryTechnical, "Blower stopped");
        return HeadCode(0);
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to stop blower");
    return HeadCode(kHeadError);
}

// Works during an asynchronous job too, as it does not test for one, unlike the other stops.
bool SimpleHeadController::CancelSampling()
{
    if (IsHeadInErrorOrUnavailable()) {
        return false;
    }
    // StopBlower is tried only when StopSampling failed, and the cancel fails only if both do.
    if (!commands_->StopSampling() && !commands_->StopBlower()) {
        return false;
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning, "Sampling process was cancelled");
    return true;
}

kesto::ErrorCode SimpleHeadController::StartBlower(unsigned rpm)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return HeadCode(kHeadError);
    }
    const auto last = commands_->GetLastHeadState();
    LOG(TRACE) << "Last state: " << static_cast<unsigned>(last.value_or(Head::DeviceState{}));
    // A blower that is starting or running gets its new speed instead of a second start, unless it
    // was stopped since.
    if (!blowerStopped_ && (last == Head::DeviceState::kStartBlower || last == Head::DeviceState::kBlowing)) {
        return UpdateBlowerSpeed(rpm);
    }
    // A member rather than a local, since the send below may run after this method has returned.
    blowerParam_.rpm = rpm;
    const bool sent = SendRecorded(
        writer_,
        [this] {
            if (!commands_->StartBlower(blowerParam_)) {
                return false;
            }
            // Cleared inside the send, so a start that is dropped or refused leaves the blower
            // noted as stopped.
            blowerStopped_ = false;
            return true;
        },
        [this] { writer_->Write(IAudittrailWriter::kCategoryTechnical, "Blower started"); }, "Failed to start blower");
    // Under a hold, 0 means that the start was accepted for sending, not that the head has taken
    // it.
    return HeadCode(sent ? 0 : kHeadError);
}

// Does not test for a running job itself; the path through StartBlower has done so already.
kesto::ErrorCode SimpleHeadController::UpdateBlowerSpeed(unsigned rpm)
{
    if (IsHeadInErrorOrUnavailable()) {
        return HeadCode(kHeadError);
    }
    // Kept in a member for the send, which reads it when it runs, while the row's text uses the
    // rpm captured with the call.
    blowerSpeedParam_.rpm = rpm;
    const bool sent = SendRecorded(
        writer_, [this] { return commands_->UpdateBlowerSpeed(blowerSpeedParam_); },
        [this, rpm] {
            writer_->WriteWithParameter(IAudittrailWriter::kCategoryTechnical, "Changed Blower speed",
                                        std::to_string(rpm));
        },
        "Failed to change blower speed");
    return HeadCode(sent ? 0 : kHeadError);
}

}  // namespace korvan::gas
