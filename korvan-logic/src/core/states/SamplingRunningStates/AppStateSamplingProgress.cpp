/*
 * Follows the head through a sampling cycle and decides where the run goes next. UpdateScreen
 * drives it: it polls the head through UpdateState, which moves samplingState_ from waiting to
 * measuring and on to complete or failed, and GoToNextState turns that into a change of state.
 * Warnings come in separately by signal and are noted on the shared status. KeepProgress stores
 * the volume drawn so far in the archive along the way. OnEnter must run first, as it sets the
 * times from which the finish limit and the progress interval are measured.
 */
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingProgress.h"

#include <libintl.h>

#include <sigc++/adaptors/track_obj.h>

#include <algorithm>
#include <map>
#include <string>

#include "head_generated.h"
#include "kesto-utils/Conversions.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/SamplingRecord.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "SamplingRunTexts.h"

namespace korvan::core {
namespace {

constexpr auto kHeadError = static_cast<kesto::ErrorCode>(-82047);
constexpr auto kHeadCommunicationFailed = static_cast<kesto::ErrorCode>(-82923);

}  // namespace

AppStateSamplingProgress::~AppStateSamplingProgress()
{
    DisconnectWarnings();
}

void AppStateSamplingProgress::OnEnter()
{
    const auto& status = GetStatus();
    if (!status) {
        LOG(ERROR) << "Sampling progress without a sampling record";
        return;
    }
    const auto& point = status->GetCalibrationPoint();
    // Volume divided by flow gives minutes, hence the factor 60 below. A volume of 1000 at a flow
    // of 100 is expected to take 600 s, which makes the finish limit 1200 s plus kFinishMargin.
    // Without a flow the expected time is zero and only the margin is left.
    const float flow = point ? point->GetFlowRate() : 0.0F;
    // The start state lets no run without a positive flow rate reach the head.
    const kesto::Duration expected =
        flow > 0.0F ? kesto::ToDuration(status->GetVolume() / flow * 60.0F) : kesto::Duration{0};
    // A countdown already running keeps its total, so the remaining time on the screen does not
    // jump.
    if (!samplingCountDown_->IsStarted()) {
        samplingCountDown_->SetTotal(expected);
    }
    enteredAt_ = GetMonotonicSeconds();
    progressKeptAt_ = enteredAt_;
    // Whole seconds, as the clock is read: through float, a minute comes out a
    // few nanoseconds long.
    finishLimit_ = 2 * std::chrono::round<std::chrono::seconds>(expected) + kFinishMargin;

    // Cycle counts of 0 and 1 give the plain screen, with -1 in place of both cycle numbers. The
    // cast turns a negative count into a very large one, so that would take the SQS path;
    // GoToNextState casts the same way.
    const bool sqs = static_cast<unsigned>(status->GetCycles()) >= 2U;
    const std::string title = sqs ? gettext("SQS SAMPLING") : gettext("SAMPLING");
    const int current = sqs ? status->GetCompletedCycles() : -1;
    const int total = sqs ? status->GetCycles() : -1;
    // A lambda tracked by the state, not a member-function pointer: the handler
    // comes from a virtual base, and calling it through a pointer converted to
    // this class reaches the wrong subobject.
    ShowProgressScreen(title, samplingCountDown_,
                       sigc::track_obj([this] { OnPowerButtonPressed(); }, *this), current, total, "",
                       RunLidText(*status), RunVolumeText(*status), RunDelayText(*status));

    commands_ = components_->GetSimpleHeadCommands();
    if (commands_) {
        warningsKey_ = commands_->WarningsReceived.Connect(sigc::mem_fun(*this, &AppStateSamplingProgress::OnWarnings));
    }
}

void AppStateSamplingProgress::OnReEnter()
{
    LOG(WARNING) << "Sampling interrupted by a subroutine; the run is cancelled";
    if (head_) {
        head_->CancelSampling();
    }
    if (const auto& status = GetStatus()) {
        // The status must be marked before the change of state, because the finished state reads
        // the result as soon as it is entered.
        status->Abort();
    }
    GetDomain().ChangeToStateSamplingFinished();
}

void AppStateSamplingProgress::OnExit()
{
    DisconnectWarnings();
}

// Clearing the key makes a second call do nothing, so OnExit and the destructor can both call this
// in turn.
void AppStateSamplingProgress::DisconnectWarnings()
{
    if (commands_ && warningsKey_) {
        commands_->WarningsReceived.Disconnect(*warningsKey_);
    }
    warningsKey_.reset();
}

void AppStateSamplingProgress::OnWarnings(std::shared_ptr<std::vector<gas::Exception>> warnings)
{
    const auto& status = GetStatus();
    if (!status || !warnings) {
        return;
    }
    // Warnings that come with or after a failure do not belong to a running cycle.
    if (status->errorCode) {
        return;
    }
    // Tested before the loop records anything, so a batch with several warnings plays the sound
    // once.
    if (!status->HasWarning()) {
        GetDomain().PlaySamplingWarningSound();
    }
    for (const auto& warning : *warnings) {
        switch (warning.type) {
        case Head::ExceptionType::kAgarNotDetected:
            agarWarning_ = true;
            break;
        case Head::ExceptionType::kFilterNotDetected:
            filterWarning_ = true;
            break;
        case Head::ExceptionType::kLidNotDetected:
            lidWarning_ = true;
            break;
        // Other types set no flag of their own but are still recorded on the status below.
        default:
            break;
        }
        status->Warning(warning.type);
    }
}

// Returns false once the state has been left or when there is no status, and true while the run
// goes on, also during a pause. After a change of state nothing more may be drawn, so each of
// those branches returns at once.
bool AppStateSamplingProgress::UpdateScreen()
{
    // A subroutine lies over the run; its end aborts the run (OnReEnter).
    if (IsDomainPaused()) {
        return true;
    }
    const auto& status = GetStatus();
    if (!status) {
        return false;
    }
    // An error already on the status ends the run before the head is polled again.
    if (status->errorCode) {
        LOG(ERROR) << "Change to sampling finished because of error";
        GetDomain().ChangeToStateSamplingFinished();
        return false;
    }
    if (const kesto::ErrorCode code = UpdateState(); code != kesto::ErrorCode(0)) {
        LOG(TRACE) << "Error was detected";
        // UpdateState has set kFailed whenever it returns a code, so GoToNextState takes its
        // failure branch; the status needs the code before that.
        status->Fail(code);
        GoToNextState();
        return false;
    }
    if (samplingState_ == kComplete) {
        GoToNextState();
        return false;
    }
    // A head that accepted the start but never measures, or whose end fell
    // between two polls, would hold the instrument in sampling for ever.
    if (GetMonotonicSeconds() - enteredAt_ >= finishLimit_.count()) {
        LOG(ERROR) << "Sampling did not finish within " << finishLimit_.count() << " s";
        if (head_) {
            head_->CancelSampling();
        }
        status->Fail(kHeadError);
        // UpdateState saw no error in this case, so the state is set by hand. Otherwise
        // GoToNextState would go on to the next SQS cycle, or do nothing after the last one.
        samplingState_ = kFailed;
        GoToNextState();
        return false;
    }
    if (samplingState_ == kMeasuring && GetMonotonicSeconds() - progressKeptAt_ >= kProgressInterval.count()) {
        KeepProgress(false);
    }
    // The head is asked even while the cancel dialog is shown; only the drawing waits.
    if (!IsCancelDialogShown()) {
        RefreshScreen();
    }
    return true;
}

void AppStateSamplingProgress::RefreshScreen()
{
    if (!progressScreen_) {
        return;
    }
    std::map<std::string, bool> layers;
    std::map<std::string, std::string> values;
    AddLayerVisibility(layers);
    AddScreenVariables(values);
    progressScreen_->SetValues(values);
    progressScreen_->UpdateVisibility(layers);
}

// Moves at most one step per call. If one poll finds the head measuring, the state becomes
// kMeasuring, and the countdown starts with the next poll.
kesto::ErrorCode AppStateSamplingProgress::UpdateState()
{
    switch (samplingState_) {
    case kWaitingForHead: {
        const auto [code, measuring] = IsSimpleHeadSampling();
        if (code != kesto::ErrorCode(0)) {
            LOG(TRACE) << "Error detected";
            samplingState_ = kFailed;
            return code;
        }
        if (measuring) {
            samplingState_ = kMeasuring;
        }
        LOG(TRACE) << "Returning no error";
        return kesto::ErrorCode(0);
    }
    case kComplete:
        return kesto::ErrorCode(0);
    case kMeasuring: {
        LOG(TRACE) << "In measuring state";
        if (!samplingCountDown_->IsStarted()) {
            LOG(TRACE) << "Starting sampling count down";
            samplingCountDown_->Start(GetMonotonicSeconds());
        }
        const auto [code, measuring] = IsSimpleHeadSampling();
        if (code != kesto::ErrorCode(0)) {
            LOG(TRACE) << "Error detected";
            samplingState_ = kFailed;
            return code;
        }
        // Idle, StartMeasuring and StopMeasuring all read as not measuring. While waiting for the
        // head that means wait on; here, after measuring was seen, it means the cycle is over.
        if (!measuring) {
            LOG(TRACE) << "Changing state to successfull";
            samplingState_ = kComplete;
        }
        LOG(TRACE) << "Returning no error";
        return kesto::ErrorCode(0);
    }
    default:
        samplingState_ = kFailed;
        return kHeadError;
    }
}

// Gives an error code and whether the head is measuring; the flag counts only when the code is 0.
// A head that gives no state is a communication error, not a stopped head.
std::pair<kesto::ErrorCode, bool> AppStateSamplingProgress::IsSimpleHeadSampling()
{
    const auto state = head_ ? head_->GetSimpleHeadState() : std::nullopt;
    if (!state) {
        return {kHeadCommunicationFailed, false};
    }
    switch (*state) {
    case gas::SimpleHeadState::Undefined:
    case gas::SimpleHeadState::StartCalibrating:
    case gas::SimpleHeadState::Calibrating:
    case gas::SimpleHeadState::SelfTest:
    case gas::SimpleHeadState::Error:
        // The head is told to stop before the error is returned, as the callers only change their
        // own state.
        head_->CancelSampling();
        LOG(ERROR) << "Simple head is not in correct state: " << HeadStateName(*state);
        return {kHeadError, false};
    case gas::SimpleHeadState::Idle:
    case gas::SimpleHeadState::StartMeasuring:
    case gas::SimpleHeadState::StopMeasuring:
        return {kesto::ErrorCode(0), false};
    case gas::SimpleHeadState::Measuring:
        return {kesto::ErrorCode(0), true};
    }
    LOG(ERROR) << "Reached unsupported state";
    return {kHeadError, false};
}

void AppStateSamplingProgress::GoToNextState()
{
    LOG(TRACE) << "Sampling state: " << samplingState_;
    if (samplingState_ == kFailed) {
        LOG(ERROR) << "Change to sampling finished because of error";
        KeepProgress(false);
        GetDomain().ChangeToStateSamplingFinished();
        return;
    }
    const auto& status = GetStatus();
    // With cycles left the run is not marked successful yet; that happens only after the last one.
    if (static_cast<unsigned>(status->GetCycles()) > 1U && status->HasRemainingCycles()) {
        KeepProgress(samplingState_ == kComplete);
        GetDomain().ChangeToStateSamplingSqsWait();
        return;
    }
    if (samplingState_ != kComplete) {
        return;
    }
    LOG(TRACE) << "Successfull sampling";
    status->Success();
    // The sample is drawn; the operator may still be asked about the plate
    // when a crash comes.
    KeepProgress(true);
    GetDomain().ChangeToStateSamplingFinished();
}

// Stores the run as it stands, replacing neither the status nor its result. cycleDrawn counts the
// current cycle in full; otherwise its share comes from the countdown.
void AppStateSamplingProgress::KeepProgress(bool cycleDrawn)
{
    const auto& status = GetStatus();
    const auto archive = components_->GetSamplingArchive();
    if (!status || !archive) {
        return;
    }
    progressKeptAt_ = GetMonotonicSeconds();
    float share = 1.0F;
    if (!cycleDrawn) {
        // A countdown that never started gives a total of 0 and so a share of 0: nothing was drawn
        // in this cycle.
        const float total = samplingCountDown_->IsStarted() ? kesto::ToSeconds(samplingCountDown_->total) : 0.0F;
        const float remaining = kesto::ToSeconds(GetRemaining());
        // With 15 s left of 60 s the share is 0.75. The clamp keeps it between 0 and 1 when the
        // head runs longer than expected.
        share = total > 0.0F ? std::clamp(1.0F - remaining / total, 0.0F, 1.0F) : 0.0F;
    }
    // An end time of 0 means the run has none yet, so the present run time stands in for it.
    const kesto::DateTime now = status->endTime != 0 ? status->endTime : status->RunTimeNow();
    SamplingSummary record = MakeSamplingRecord(*components_, *status);
    record.endTime = now;
    // The completed count takes in the cycle at hand, so one is taken off and its share added
    // instead. With a volume of 100, a count of 2 and a share of 0.75, the record gets 100 * (1 +
    // 0.75) = 175. A count of 0 is held at 0 and does not go negative.
    const int before = std::max(0, status->GetCompletedCycles() - 1);
    record.volumeDrawn = status->GetVolume() * (static_cast<float>(before) + share);
    archive->KeepRunProgress(record);
}

}  // namespace korvan::core
