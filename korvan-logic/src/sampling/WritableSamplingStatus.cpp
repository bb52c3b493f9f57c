/*
 * Tracks one sampling run from its parameters through start, further cycles and warnings to its
 * final result, with the times and error details that go with it. State changes are requested
 * through a transition that can be refused, and several methods choose their next step from that
 * answer. Start takes a wall clock and a monotonic reading together; later times of the run are
 * the start time plus monotonic elapsed time, so setting the wall clock during a run does not
 * distort its duration. The clock sources are shared by all status objects.
 */
#include "korvan-logic/sampling/WritableSamplingStatus.h"

#include <algorithm>

#include "head_generated.h"
#include "kesto-utils/DateTime.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"

namespace korvan {

namespace {

constexpr auto kHeadError = static_cast<kesto::ErrorCode>(-82047);
WritableSamplingStatus::Clock gClock = nullptr;
WritableSamplingStatus::Clock gMonotonicClock = nullptr;
// Two whole-second readings of clocks that tick together may differ by one;
// a larger difference is a step of the wall clock.
constexpr kesto::DateTime kClockStepTolerance = 2;

kesto::DateTime UtcNow()
{
    return gClock != nullptr ? gClock() : kesto::SystemTime::GetRealtimeUtcClock();
}

kesto::DateTime MonotonicNow()
{
    return gMonotonicClock != nullptr ? gMonotonicClock() : kesto::SystemTime::GetMonotonicClock();
}

}  // namespace

WritableSamplingStatus::WritableSamplingStatus()
{
    result = std::make_shared<SamplingResultController>();
    warnings = std::make_shared<std::set<Head::ExceptionType>>();
}

// Passing null goes back to the system clock, because UtcNow falls back to it.
void WritableSamplingStatus::SetClock(Clock clock)
{
    gClock = clock;
}

void WritableSamplingStatus::SetMonotonicClock(Clock clock)
{
    gMonotonicClock = clock;
}

kesto::DateTime WritableSamplingStatus::Now()
{
    return kesto::LocalTimeAsUtc(UtcNow());
}

// Before the first successful Start there is no monotonic reference, so this returns plain wall
// time.
kesto::DateTime WritableSamplingStatus::RunTimeNow()
{
    if (!monotonicStart_) {
        return Now();
    }
    const kesto::DateTime elapsed = std::max<kesto::DateTime>(0, MonotonicNow() - *monotonicStart_);
    // Both UTC readings are raw, without LocalTimeAsUtc, so a changed local offset does not count
    // as a step. If UTC went from 1000 to 1330 while the monotonic clock went from 50 to 80,
    // elapsed is 30 and step is 300; the returned time is startTime + 30.
    const kesto::DateTime step = (UtcNow() - utcStart_) - elapsed;
    if (step >= kClockStepTolerance || step <= -kClockStepTolerance) {
        // Logs only when the step differs from the one recorded, so repeated calls after one clock
        // change do not repeat the warning.
        if (clockStep != step) {
            LOG(WARNING) << "The wall clock was set by " << step << " s during the sampling run";
        }
        clockStep = step;
    }
    return startTime + elapsed;
}

void WritableSamplingStatus::SetParameters(std::chrono::seconds initial, float sampledVolume,
                                           const std::shared_ptr<gas::CalibrationPoint>& point,
                                           std::chrono::seconds interCycle, int cycleCount)
{
    Transition(SamplingResult::INITIALIZED);
    initialDelay = initial;
    volume = sampledVolume;
    calibrationPoint = point;
    interCycleDelay = interCycle;
    cycles = cycleCount;
    // With the count at zero, a head exception before Start is classed as a failure to start the
    // head.
    completedCycles_ = 0;
}

void WritableSamplingStatus::Start()
{
    if (!Transition(SamplingResult::STARTED)) {
        LOG(WARNING) << "Could not start sampling!";
        return;
    }
    // Reached only after an accepted transition, so a refused start leaves the times and results
    // of the existing run untouched.
    clockStep.reset();
    volumeDrawn.reset();
    utcStart_ = UtcNow();
    monotonicStart_ = MonotonicNow();
    startTime = kesto::LocalTimeAsUtc(utcStart_);
    // Counts the first cycle as soon as it starts; Continue adds the later ones, so Start and two
    // Continue calls give 3.
    ++completedCycles_;
}

void WritableSamplingStatus::Continue()
{
    const SamplingResult current = Result();
    // The success states are accepted too, since a run may continue after a cycle that has already
    // reported success. The result itself is not changed here.
    if (current == SamplingResult::STARTED || current == SamplingResult::WARNING ||
        current == SamplingResult::SUCCESS || current == SamplingResult::SUCCESS_WITH_WARNING) {
        ++completedCycles_;
        return;
    }
    LOG(WARNING) << "Could not continue sampling. Wrong state" << SamplingResultToString(current);
}

void WritableSamplingStatus::Warning(Head::ExceptionType type)
{
    // A warning that arrives with or after the end of the run is still listed,
    // but never turns a failed or finished run back into a running one.
    if (result && result->CanTransitionTo(SamplingResult::WARNING)) {
        Transition(SamplingResult::WARNING);
    }
    if (type != Head::ExceptionType::kAgarNotDetected && type != Head::ExceptionType::kFilterNotDetected &&
        type != Head::ExceptionType::kLidNotDetected) {
        LOG(WARNING) << "Unexpected warning occured: " << static_cast<int>(type);
    }
    if (!warnings) {
        warnings = std::make_shared<std::set<Head::ExceptionType>>();
    }
    // An unexpected type is logged above but still listed; a repeated type appears once, as this
    // is a set.
    warnings->insert(type);
}

void WritableSamplingStatus::Success()
{
    if (Transition(SamplingResult::SUCCESS)) {
        SetEndTime();
        return;
    }
    // A run with a warning ends in its own success state, so the warning stays visible in the
    // result.
    if (Result() == SamplingResult::WARNING) {
        Transition(SamplingResult::SUCCESS_WITH_WARNING);
        SetEndTime();
        return;
    }
    LOG(WARNING) << "Could not transition to success from " << SamplingResultToString(Result());
}

void WritableSamplingStatus::Fail(kesto::ErrorCode code)
{
    Transition(SamplingResult::FAILED);
    errorCode = code;
    SetEndTime();
}

void WritableSamplingStatus::FailOnHeadException(const gas::Exception& exception)
{
    // Once the head has run in this run, a head exception is a failure on the
    // head, also after a warning or between two cycles.
    const SamplingResult current = Result();
    // Must be worked out before the transition below replaces the result. After one successful
    // cycle the result is SUCCESS but the count is 1, which still gives FAILED_ON_HEAD_ERROR.
    const bool headStarted =
        current == SamplingResult::STARTED || current == SamplingResult::WARNING || completedCycles_ >= 1;
    Transition(headStarted ? SamplingResult::FAILED_ON_HEAD_ERROR : SamplingResult::FAILED_TO_START_HEAD);
    headException = exception;
    errorCode = kHeadError;
    SetEndTime();
}

// Leaves the end time alone and tells the caller whether the change was accepted.
bool WritableSamplingStatus::IndicateFailure()
{
    return Transition(SamplingResult::FAILED_USER_INDICATED);
}

void WritableSamplingStatus::Abort()
{
    Transition(SamplingResult::ABORTED);
    SetEndTime();
}

void WritableSamplingStatus::SetEndTime()
{
    endTime = RunTimeNow();
    // A run that ends without ever starting, such as one aborted early, gets equal start and end
    // times and so a duration of zero.
    if (startTime == 0) {
        LOG(WARNING) << "Start time was not set before setting end time";
        startTime = endTime;
    }
}

void WritableSamplingStatus::TrySettingResult(SamplingResult target)
{
    if (!result) {
        LOG(ERROR) << "Sampling status was not initialized";
        return;
    }
    result->TransitionTo(target);
}

bool WritableSamplingStatus::IsUnused() const
{
    // A single barcode is enough to make the status count as used, even before parameters are set.
    return Result() == SamplingResult::UNKNOWN && !plateBarcode && !lidBarcode && !locationBarcode;
}

bool WritableSamplingStatus::HasWarning() const
{
    return Result() == SamplingResult::WARNING || Result() == SamplingResult::SUCCESS_WITH_WARNING;
}

}  // namespace korvan
