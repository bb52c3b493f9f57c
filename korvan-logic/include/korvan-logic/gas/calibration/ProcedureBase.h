#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan {
class AnemometerController;
namespace settings::configuration {
class SimpleHeadController;
}
}  // namespace korvan

namespace korvan::gas {

class ISimpleHeadController;
class ProcedureBase;

inline constexpr auto kCalibrationAborted = static_cast<kesto::ErrorCode>(-74957);
inline constexpr auto kFlowAdjustmentFailed = static_cast<kesto::ErrorCode>(-75923);

// The value as printf's "%f" writes it, for the procedures' log lines.
std::string FormatFixed(float value);

// The measurements of one procedure run. The caller owns it; a run only
// appends to it, and the next start of its point resets it.
class StatusBase {
public:
    StatusBase() = default;
    virtual ~StatusBase() = default;

    // Empties the lists and sets the type to As-Found; the point stays.
    virtual void Reset();

    void SetCalibrationType(std::int32_t type) { type_ = type; }
    std::int32_t GetCalibrationType() const { return type_; }
    void SetCalibrationPoint(std::shared_ptr<CalibrationPoint> point) { point_ = std::move(point); }
    const std::shared_ptr<CalibrationPoint>& GetCalibrationPoint() const { return point_; }

    void AddRefVolumeFlow(float value) { refVolumeFlow_.push_back(value); }
    void AddAmbientPressure(float value) { ambientPressure_.push_back(value); }
    void AddAmbientTemperature(float value) { ambientTemperature_.push_back(value); }
    void AddFlowSensor1Temperature(float value) { flowSensor1Temperature_.push_back(value); }
    void AddFlowSensor2Temperature(float value) { flowSensor2Temperature_.push_back(value); }
    void AddAmbientHumidity(float value) { ambientHumidity_.push_back(value); }
    void AddRefPressure(float value) { refPressure_.push_back(value); }
    void AddRefTemperature(float value) { refTemperature_.push_back(value); }
    void AddRefFlowSensor1Temperature(float value) { refFlowSensor1Temperature_.push_back(value); }
    void AddRefFlowSensor2Temperature(float value) { refFlowSensor2Temperature_.push_back(value); }

    float GetMeanRefVolumeFlow() const { return GetMean(refVolumeFlow_); }
    float GetMeanAmbientPressure() const { return GetMean(ambientPressure_); }
    float GetMeanAmbientTemperature() const { return GetMean(ambientTemperature_); }
    float GetMeanFlowSensor1Temperature() const { return GetMean(flowSensor1Temperature_); }
    float GetMeanFlowSensor2Temperature() const { return GetMean(flowSensor2Temperature_); }
    float GetMeanAmbientHumidity() const { return GetMean(ambientHumidity_); }
    float GetMeanRefPressure() const { return GetMean(refPressure_); }
    float GetMeanRefTemperature() const { return GetMean(refTemperature_); }
    float GetMeanRefFlowSensor1Temperature() const { return GetMean(refFlowSensor1Temperature_); }
    float GetMeanRefFlowSensor2Temperature() const { return GetMean(refFlowSensor2Temperature_); }

    // The reference flow is measured afresh at every blower speed.
    void ClearRefVolumeFlows() { refVolumeFlow_.clear(); }
    std::size_t GetRefVolumeFlowCount() const { return refVolumeFlow_.size(); }
    std::size_t GetAmbientPressureCount() const { return ambientPressure_.size(); }

    // Single-precision sum over the count; 0 for an empty list.
    static float GetMean(const std::vector<float>& values);
    // Integer sum over the count, rounded half away from zero; 0 for an empty list.
    static unsigned GetRoundedMean(const std::vector<std::uint32_t>& values);

private:
    std::int32_t type_ = 0;
    std::shared_ptr<CalibrationPoint> point_;
    std::vector<float> refVolumeFlow_;
    std::vector<float> ambientPressure_;
    std::vector<float> ambientTemperature_;
    std::vector<float> flowSensor1Temperature_;
    std::vector<float> flowSensor2Temperature_;
    std::vector<float> ambientHumidity_;
    std::vector<float> refPressure_;
    std::vector<float> refTemperature_;
    std::vector<float> refFlowSensor1Temperature_;
    std::vector<float> refFlowSensor2Temperature_;
};

// One step of a procedure. Execute starts the work and returns; the step
// reports its end later (or, for a single call, before returning) with
// Complete, ReportError or ReportException. A report counts only while the step
// is the current step of a running run, so a step kept alive by a late timer or
// head job after its run ended, or one of an older list, changes nothing.
class Step : public sigc::trackable {
public:
    Step(ProcedureBase& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    virtual ~Step() = default;
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

    virtual void Execute() = 0;
    const std::string& GetName() const { return name_; }

protected:
    void Complete();
    void ReportError(kesto::ErrorCode code);
    void ReportException(const Exception& exception);
    bool IsCurrent() const;

    ProcedureBase& owner_;

private:
    std::string name_;
};

// Runs a named list of steps strictly one after another on the main loop, each
// started from a high-priority idle callback, and ends the run through exactly
// one of the done, error or exception callbacks, or silently on Abort.
class ProcedureBase {
public:
    using ProgressCallback = sigc::slot<void(unsigned)>;
    using ErrorCallback = sigc::slot<void(kesto::ErrorCode)>;
    using ExceptionCallback = sigc::slot<void(const Exception&)>;
    using DoneCallback = sigc::slot<void()>;

    ProcedureBase(std::string name, const settings::configuration::SimpleHeadController& section,
                  std::shared_ptr<ISimpleHeadController> headController,
                  std::shared_ptr<AnemometerController> anemometerController,
                  std::shared_ptr<kesto::IMainloop> mainloop);
    virtual ~ProcedureBase();
    ProcedureBase(const ProcedureBase&) = delete;
    ProcedureBase& operator=(const ProcedureBase&) = delete;

    // Stops the blower and the sampling and ends the run without a callback.
    void Abort();

    const std::string& GetName() const { return name_; }
    // Empty once a run has ended; 0 on a procedure that never ran.
    std::optional<unsigned> GetCurrentStepIndex() const { return currentStep_; }
    // The list of an ended run counts until it is released.
    unsigned GetStepCount() const
    {
        return steps_.empty() ? endedStepCount_ : static_cast<unsigned>(steps_.size());
    }
    bool IsRunning() const { return currentStep_.has_value() && !steps_.empty(); }

protected:
    // Checks the point's flow (a flow that is not finite or not above 0 is
    // refused with the error callback and the steps just built are released),
    // resets the status and schedules the first step.
    void Start(const std::shared_ptr<StatusBase>& status, std::int32_t type,
               const std::shared_ptr<CalibrationPoint>& point, ProgressCallback progress, ErrorCallback error,
               ExceptionCallback exception, DoneCallback done);
    // Ends a run that cannot begin as a failing step ends one.
    void Fail(ErrorCallback error, kesto::ErrorCode code);
    // Takes the steps of any earlier run out of the list before a new one is
    // built; they are destroyed from the next release callback.
    void ReleaseStepsNow();
    void AppendStep(std::shared_ptr<Step> step) { steps_.push_back(std::move(step)); }

    const settings::configuration::SimpleHeadController& section_;
    std::shared_ptr<ISimpleHeadController> headController_;
    std::shared_ptr<AnemometerController> anemometerController_;
    std::shared_ptr<kesto::IMainloop> mainloop_;

private:
    friend class Step;

    void ScheduleCurrentStep();
    bool ExecuteCurrentStepCallback();
    bool IsCurrentStep(const Step& step) const;
    void OnStepComplete(const Step& step);
    void OnStepError(const Step& step, kesto::ErrorCode code);
    void OnStepException(const Step& step, const Exception& exception);
    void StopHead();
    void ClearSteps();
    void RetireSteps();

    std::string name_;
    std::vector<std::shared_ptr<Step>> steps_;
    std::vector<std::shared_ptr<Step>> retired_;
    unsigned endedStepCount_ = 0;
    std::optional<unsigned> currentStep_ = 0U;
    ProgressCallback progress_;
    ErrorCallback error_;
    ExceptionCallback exception_;
    DoneCallback done_;
    std::unique_ptr<kesto::IIdleTask> executeTask_;
    std::unique_ptr<kesto::IIdleTask> releaseTask_;
};

}  // namespace korvan::gas
