#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/sampling/SamplingResultController.h"
#include "korvan-logic/sampling/SamplingStatus.h"

namespace korvan {

class SamplingSummary;

// The status of the sampling run being prepared or running. Every operation
// that changes the outcome goes through the run's result controller, so a late
// or repeated call cannot move the result backwards. Main loop only.
class WritableSamplingStatus : public SamplingStatus {
public:
    WritableSamplingStatus();
    virtual ~WritableSamplingStatus() = default;
    WritableSamplingStatus(const WritableSamplingStatus&) = delete;
    WritableSamplingStatus& operator=(const WritableSamplingStatus&) = delete;

    void SetParameters(std::chrono::seconds initialDelay, float volume,
                       const std::shared_ptr<gas::CalibrationPoint>& calibrationPoint,
                       std::chrono::seconds interCycleDelay, int cycles);
    void Start();
    void Continue();
    void Warning(Head::ExceptionType type);
    void Success();
    void Fail(kesto::ErrorCode code);
    void FailOnHeadException(const gas::Exception& exception);
    bool IndicateFailure();
    void Abort();
    void SetEndTime();
    void TrySettingResult(SamplingResult result);

    void SetPlateBarcode(const std::string& text) { plateBarcode = text; }
    void SetLidBarcode(const std::string& text) { lidBarcode = text; }
    void SetLocationBarcode(const std::string& text) { locationBarcode = text; }
    void SetSamplingNote(const std::string& text) { samplingNote = text; }

    bool IsUnused() const;
    bool HasWarning() const;
    bool HasRemainingCycles() const { return cycles != completedCycles_; }
    bool HasResult() const { return Result() != SamplingResult::UNKNOWN; }
    bool IsSuccess() const { return Result() == SamplingResult::SUCCESS; }
    bool IsFailureIndicated() const { return Result() == SamplingResult::FAILED_USER_INDICATED; }
    bool IsAborted() const { return Result() == SamplingResult::ABORTED; }
    int GetCompletedCycles() const { return completedCycles_; }

    // Faults reported after the run had ended, while the operator was still
    // asked about the plate or a note. They change neither the result nor any
    // stored form of the run; the results screen leads on to them once the run
    // is archived. A later fault of a kind replaces an earlier one.
    void KeepLateError(kesto::ErrorCode code) { lateError_ = code; }
    void KeepLateHeadException(const gas::Exception& exception) { lateHeadException_ = exception; }
    // The run's record as the archive took it when the run ended (before the
    // plate reminder asks for the plate); none until then, or when it could
    // not be stored there, or once a result reported later (a failure
    // reported at the reminder) is to be stored in its place.
    std::shared_ptr<const SamplingSummary> recorded;
    const std::optional<kesto::ErrorCode>& GetLateError() const { return lateError_; }
    const std::optional<gas::Exception>& GetLateHeadException() const { return lateHeadException_; }

    // Read access for the states that show or check the run's settings.
    const std::optional<std::string>& GetPlateBarcode() const { return plateBarcode; }
    const std::optional<std::string>& GetLidBarcode() const { return lidBarcode; }
    const std::optional<std::string>& GetLocationBarcode() const { return locationBarcode; }
    std::chrono::seconds GetInitialDelay() const { return initialDelay; }
    float GetVolume() const { return volume; }
    const std::shared_ptr<gas::CalibrationPoint>& GetCalibrationPoint() const { return calibrationPoint; }
    std::chrono::seconds GetDelayBetweenCycles() const { return interCycleDelay; }
    int GetCycles() const { return cycles; }

    // The run's time now: its start plus the time the monotonic clock says
    // has passed since, so that setting the wall clock during a run neither
    // stretches nor shortens it. The wall clock before the start.
    kesto::DateTime RunTimeNow();

    // The clock the times are read from (UTC seconds); tests set their own.
    using Clock = kesto::DateTime (*)();
    static void SetClock(Clock clock);
    // The monotonic clock (whole seconds) durations are taken from; tests set their own.
    static void SetMonotonicClock(Clock clock);

private:
    SamplingResult Result() const { return result ? result->GetResult() : SamplingResult::UNKNOWN; }
    bool Transition(SamplingResult target) { return result && result->TransitionTo(target); }
    static kesto::DateTime Now();

    int completedCycles_ = 0;
    // Both clocks read at the start, to take durations from the monotonic one
    // and to see a step of the wall clock.
    std::optional<kesto::DateTime> monotonicStart_;
    kesto::DateTime utcStart_ = 0;
    std::optional<kesto::ErrorCode> lateError_;
    std::optional<gas::Exception> lateHeadException_;
};

}  // namespace korvan
