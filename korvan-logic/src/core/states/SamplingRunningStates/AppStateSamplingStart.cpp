/*
 * Starts the head for one cycle of a run. Entry only opens the head initialization subroutine; the
 * work happens in OnReEnter, once that subroutine is over. There the first cycle moves the status
 * to started and opens the archive's record, while later cycles just continue it. The head is
 * asked to start last, after the flow rate, the run's state and its recording have been checked,
 * and each failed check marks the status as failed and finishes the run.
 */
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingStart.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/SamplingRecord.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/sampling/ISamplingArchive.h"

namespace korvan::core {
namespace {

constexpr auto kHeadStartError = static_cast<kesto::ErrorCode>(-82047);
constexpr auto kNoMemoryLeft = static_cast<kesto::ErrorCode>(46694);

}  // namespace

AppStateSamplingStart::AppStateSamplingStart(std::shared_ptr<AppComponents> components,
                                             StateDomainSamplingRunning* domain,
                                             std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    owner_(domain),
    audit_(components->GetAudittrailWriter()),
    archive_(components->GetSamplingArchive()),
    head_(components->GetSimpleHeadController()),
    status_(status)
{
}

AppStateSamplingStart::~AppStateSamplingStart() = default;

void AppStateSamplingStart::OnEnter()
{
    owner_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateSamplingStart::OnReEnter()
{
    if (!status_) {
        LOG(ERROR) << "Sampling start without a sampling record";
        return;
    }
    WritableSamplingStatus& status = *status_;
    const auto& point = status.GetCalibrationPoint();

    // Without a positive flow rate there is no sampling time and nothing the
    // head could be asked to do: the run fails before the head is touched.
    if (!point || !(point->GetFlowRate() > 0.0F)) {
        // The negated comparison in the condition also brings a NaN flow rate here, which a plain
        // "<= 0" would let through.
        LOG(ERROR) << "Calibration point without a positive flow rate; sampling not started";
        status.Fail(kHeadStartError);
        owner_->ChangeToStateSamplingFinished();
        return;
    }

    const auto volume = static_cast<long long>(std::trunc(status.GetVolume()));
    // For the audit trail, for example "STANDARD, 10 L, 5 s"; the fraction of a litre is cut off.
    const std::string parameter = point->GetLidType() + ", " + std::to_string(volume) + " L, " +
                                  std::to_string(static_cast<long long>(status.GetInitialDelay().count())) + " s";
    // True for the first cycle. Between cycles the result stays at STARTED or a later value, so
    // the next cycle takes the continue path below.
    const bool starting = status.result && status.result->CanTransitionTo(SamplingResult::STARTED);
    // Later cycles never call BeginRun and leave this true; for them IsRunRecorded alone decides.
    bool kept = true;
    if (starting) {
        LOG(TRACE) << "Transition to start";
        if (head_) {
            head_->ClearRegisteredWarnings();
        }
        // Must precede BeginRun, so that the record is made from a status that has already
        // started.
        status.Start();
        // Kept before the run's first entry: from here on, a run cut off by a
        // crash or power loss is archived as interrupted at the next start.
        kept = !archive_ || archive_->BeginRun(MakeSamplingRecord(*components_, status));
    }
    // Written once per cycle: a run of three cycles leaves three entries.
    if (audit_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryTechnical, "Start Sampling", parameter);
    }

    // A single-cycle run that cannot move to started has no earlier cycle to continue, so its
    // state must be wrong.
    if (!starting && static_cast<unsigned>(status.GetCycles()) <= 1U) {
        LOG(ERROR) << "Failed with wrong sampling state: "
                   << SamplingResultToString(status.result ? status.result->GetResult() : SamplingResult::UNKNOWN);
        status.Fail(kHeadStartError);
        owner_->ChangeToStateSamplingFinished();
        return;
    }
    if (!starting) {
        LOG(TRACE) << "Continue with SQS sampling";
        status.Continue();
    }
    // Sampling unrecorded is not sampling: the head stays off until the
    // trail takes entries again.
    if (!kept || (archive_ && !archive_->IsRunRecorded())) {
        LOG(ERROR) << "The sampling run cannot be recorded; sampling not started";
        status.Fail(kNoMemoryLeft);
        owner_->ChangeToStateSamplingFinished();
        return;
    }

    // A negative volume becomes 0 first, because converting a negative float to unsigned is
    // undefined.
    const auto targetVolume = static_cast<unsigned>(std::max(0.0F, std::trunc(status.GetVolume())));
    if (head_ && head_->StartSampling(targetVolume, *point)) {
        statusBarUpdates_ = false;
        owner_->ChangeToStateSamplingProgress();
        return;
    }
    // Reached both when there is no head controller and when the head refuses the start.
    LOG(WARNING) << "Failed to start sampling";
    status.FailOnHeadException(gas::Exception{});
    owner_->ChangeToStateSamplingFinished();
}

}  // namespace korvan::core
