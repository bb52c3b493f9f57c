/*
 * Runs a calibration procedure as a list of steps, one at a time, on the main loop. Start checks
 * the target flow and schedules the first step; a step reports back through its owner, which
 * schedules the next one or ends the run. Reports from a step that is not current change nothing.
 * Ended steps move to a second list and are destroyed later, because the reporting step may still
 * be on the call stack. The status helpers clear and average the samples of a run.
 */
#include "korvan-logic/gas/calibration/ProcedureBase.h"

#include <cmath>

#include "kesto-utils/Log.h"
#include "korvan-logic/gas/ISimpleHeadController.h"

namespace korvan::gas {

namespace {
// Steps start above timers and ordinary idle work; releases wait for them.
constexpr int kStepPriority = -100;
constexpr int kReleasePriority = 200;
}  // namespace

void StatusBase::Reset()
{
    type_ = 0;
    // A sample list missing here would carry its values into the next run's means.
    for (auto* list : {&refVolumeFlow_, &ambientPressure_, &ambientTemperature_, &flowSensor1Temperature_,
                       &flowSensor2Temperature_, &ambientHumidity_, &refPressure_, &refTemperature_,
                       &refFlowSensor1Temperature_, &refFlowSensor2Temperature_}) {
        list->clear();
    }
}

float StatusBase::GetMean(const std::vector<float>& values)
{
    // An empty list gives 0, which a caller cannot tell from a real mean of zero.
    if (values.empty()) {
        return 0.0F;
    }
    float sum = 0.0F;
    for (const float value : values) {
        sum += value;
    }
    return sum / static_cast<float>(values.size());
}

unsigned StatusBase::GetRoundedMean(const std::vector<std::uint32_t>& values)
{
    if (values.empty()) {
        return 0U;
    }
    std::uint32_t sum = 0;
    for (const auto value : values) {
        sum += value;
    }
    // Halves round away from zero, so 1 and 2 average to 1.5 and give 2.
    return static_cast<unsigned>(std::lround(static_cast<float>(sum) / static_cast<float>(values.size())));
}

void Step::Complete()
{
    owner_.OnStepComplete(*this);
}

void Step::ReportError(kesto::ErrorCode code)
{
    owner_.OnStepError(*this, code);
}

void Step::ReportException(const Exception& exception)
{
    owner_.OnStepException(*this, exception);
}

// Lets a step find out whether its turn has passed, for example when a device answers after an
// abort.
bool Step::IsCurrent() const
{
    return owner_.IsCurrentStep(*this);
}

ProcedureBase::ProcedureBase(std::string name, const settings::configuration::SimpleHeadController& section,
                             std::shared_ptr<ISimpleHeadController> headController,
                             std::shared_ptr<AnemometerController> anemometerController,
                             std::shared_ptr<kesto::IMainloop> mainloop) :
    section_(section),
    headController_(std::move(headController)),
    anemometerController_(std::move(anemometerController)),
    mainloop_(std::move(mainloop)),
    name_(std::move(name))
{
}

ProcedureBase::~ProcedureBase()
{
    // Tasks first: none may run into a half-destroyed procedure.
    executeTask_.reset();
    releaseTask_.reset();
    // With the release task gone nothing else would empty the retired list, so both lists are
    // cleared here.
    steps_.clear();
    retired_.clear();
}

// The steps must be appended before this call. It returns before the first step runs, and a
// refused start reports through the callback just passed, not one stored by an earlier run.
void ProcedureBase::Start(const std::shared_ptr<StatusBase>& status, std::int32_t type,
                          const std::shared_ptr<CalibrationPoint>& point, ProgressCallback progress,
                          ErrorCallback error, ExceptionCallback exception, DoneCallback done)
{
    const float flow = point ? point->GetFlowRate() : 0.0F;
    // A null point counts as a flow of 0 and is refused, as are negative, infinite and NaN flows.
    if (!status || !std::isfinite(flow) || !(flow > 0.0F)) {
        LOG(ERROR) << "Invalid target flow rate: " << flow;
        // The steps just built must not stay connected to head jobs.
        ReleaseStepsNow();
        currentStep_.reset();
        if (error && !error.blocked()) {
            error(kCalibrationAborted);
        }
        return;
    }
    // Reset zeroes the type, so it has to come before the setters.
    status->Reset();
    status->SetCalibrationType(type);
    status->SetCalibrationPoint(point);
    progress_ = std::move(progress);
    error_ = std::move(error);
    exception_ = std::move(exception);
    done_ = std::move(done);
    currentStep_ = 0U;
    ScheduleCurrentStep();
}

// Reports through the given callback, so it also works before Start has stored any. The head is
// stopped before the caller hears of the failure.
void ProcedureBase::Fail(ErrorCallback error, kesto::ErrorCode code)
{
    StopHead();
    currentStep_.reset();
    ReleaseStepsNow();
    if (error && !error.blocked()) {
        error(code);
    }
}

// Ends the run without calling any callback.
void ProcedureBase::Abort()
{
    StopHead();
    currentStep_.reset();
    ClearSteps();
}

// The ended count drops to zero at once, but the steps themselves still wait for the idle
// callback.
void ProcedureBase::ReleaseStepsNow()
{
    endedStepCount_ = 0;
    RetireSteps();
}

void ProcedureBase::ScheduleCurrentStep()
{
    // Going through the loop lets a step that completes inside Execute return before the next one
    // starts.
    executeTask_ = mainloop_->CreateIdleTask([this] { return ExecuteCurrentStepCallback(); }, kStepPriority);
}

bool ProcedureBase::ExecuteCurrentStepCallback()
{
    if (!currentStep_ || *currentStep_ >= steps_.size()) {
        return false;
    }
    const unsigned index = *currentStep_;
    // Held here: a callback may end the run and release the list.
    const auto step = steps_[index];
    LOG(INFO) << "Executing step " << step->GetName();
    if (progress_ && !progress_.blocked()) {
        progress_(index);
    }
    // The progress callback may have aborted the run, in which case the step must not execute.
    if (currentStep_ && *currentStep_ == index) {
        step->Execute();
    }
    return false;
}

bool ProcedureBase::IsCurrentStep(const Step& step) const
{
    // Compares addresses, so a retired step no longer matches once the list is emptied.
    return currentStep_ && *currentStep_ < steps_.size() && steps_[*currentStep_].get() == &step;
}

void ProcedureBase::OnStepComplete(const Step& step)
{
    if (!IsCurrentStep(step)) {
        return;
    }
    // With six steps, index 5 is the last and ends the run.
    if (*currentStep_ + 1 != steps_.size()) {
        ++*currentStep_;
        ScheduleCurrentStep();
        return;
    }
    LOG(INFO) << "Procedure " << name_ << " completed";
    if (done_ && !done_.blocked()) {
        // The callback runs while the last step is still current and listed; the two failure paths
        // clear the run before they report.
        done_();
    }
    currentStep_.reset();
    ClearSteps();
}

void ProcedureBase::OnStepError(const Step& step, kesto::ErrorCode code)
{
    if (!IsCurrentStep(step)) {
        LOG(WARNING) << "Ignoring the error of step " << step.GetName() << " outside its turn: " << code;
        return;
    }
    // The run is fully torn down before the callback, so the callback may start a new one.
    StopHead();
    currentStep_.reset();
    ClearSteps();
    if (error_ && !error_.blocked()) {
        error_(code);
    }
}

void ProcedureBase::OnStepException(const Step& step, const Exception& exception)
{
    if (!IsCurrentStep(step)) {
        LOG(WARNING) << "Ignoring the head exception of step " << step.GetName() << " outside its turn";
        return;
    }
    StopHead();
    currentStep_.reset();
    ClearSteps();
    if (exception_ && !exception_.blocked()) {
        exception_(exception);
    }
}

void ProcedureBase::StopHead()
{
    if (!headController_) {
        return;
    }
    // Results are dropped so that a failed blower stop does not keep the sampling stop from being
    // sent.
    static_cast<void>(headController_->StopBlower());
    static_cast<void>(headController_->StopSampling());
}

void ProcedureBase::ClearSteps()
{
    LOG(INFO) << "Clearing all Steps";
    // Keeps the number of steps after the list is emptied, until the release callback sets it to
    // zero.
    endedStepCount_ = static_cast<unsigned>(steps_.size());
    RetireSteps();
}

void ProcedureBase::RetireSteps()
{
    // Cancels a step that was scheduled but has not started.
    executeTask_.reset();
    // The reporting step may still be inside its own call: its list is moved
    // out now and released from a later idle callback, so a start made
    // meanwhile keeps its fresh steps. Retired steps are no longer current and
    // can change nothing.
    for (auto& step : steps_) {
        retired_.push_back(std::move(step));
    }
    steps_.clear();
    // One pending release covers steps retired by several calls.
    if (!releaseTask_ || !releaseTask_->IsActive()) {
        releaseTask_ = mainloop_->CreateIdleTask(
            [this] {
                // Moved to a local so that the steps are destroyed on return, after the members
                // are already reset.
                const auto retired = std::move(retired_);
                retired_.clear();
                endedStepCount_ = 0;
                return false;
            },
            kReleasePriority);
    }
}

}  // namespace korvan::gas
