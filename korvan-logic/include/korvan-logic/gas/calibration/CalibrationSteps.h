/*
 * Splits a flow calibration into steps that ProcedureBase runs one after another on the main loop.
 * Execute starts a step's work and returns; the timed steps carry on from main-loop callbacks
 * until a completion or error report hands control back to the procedure. Results are gathered in
 * a status object shared between steps, while the head controller carries the running blower from
 * one step to the next. SetFlowRateAndVolume therefore has to come before CalibrateHead, and
 * StopBlower after it.
 */
#pragma once

#include <memory>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"
#include "korvan-logic/gas/calibration/FlowSamplingStep.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace korvan {
class AnemometerController;
namespace settings::configuration::gascontrol {
class FlowCalibration;
}
}  // namespace korvan

namespace korvan::gas {

class ISimpleHeadController;

// Samples the ambient conditions with head and anemometer side by side.
class MeasureEnvironment : public Step {
public:
    MeasureEnvironment(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                       const settings::configuration::gascontrol::FlowCalibration& section,
                       std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
                       std::shared_ptr<AnemometerController> anemometer);
    void Execute() override;

private:
    // Runs between main-loop events, so a report made here after the run has ended is ignored by
    // Step's current-step check.
    bool OnMeasurementInterval();

    // Held as StatusBase, so this step does not depend on the calibration's own status type,
    // unlike CalibrateHead and FinishCalibration.
    std::shared_ptr<StatusBase> status_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<ISimpleHeadController> head_;
    std::shared_ptr<AnemometerController> anemometer_;
    std::unique_ptr<kesto::ITimerTask> timer_;
    // Interval and target are kept as values; the configuration section itself is not held after
    // construction.
    kesto::Duration interval_;
    unsigned target_;
    unsigned count_ = 0;
};

// Lets the flow settle for a fixed time.
class StabilizeFlowRate : public Step {
public:
    StabilizeFlowRate(ProcedureBase& owner, std::shared_ptr<kesto::IMainloop> mainloop, kesto::Duration duration);
    void Execute() override;

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::ITimerTask> timer_;
    kesto::Duration duration_;
};

// Starts calibration sampling at the point's flow and waits until the head
// measures at flow.
class SetFlowRateAndVolume : public Step {
public:
    SetFlowRateAndVolume(ProcedureBase& owner, std::shared_ptr<StatusBase> status,
                         const settings::configuration::gascontrol::FlowCalibration& section,
                         std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head);
    void Execute() override;

private:
    bool OnMeasurementInterval();

    std::shared_ptr<StatusBase> status_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<ISimpleHeadController> head_;
    std::unique_ptr<kesto::ITimerTask> timer_;
    kesto::Duration duration_;
    kesto::Duration interval_;
    // Bounds the wait by polls, not by time, so the longest wait scales with interval_: at 250 ms,
    // 80 polls would span 20 s.
    int remainingPolls_ = 80;
    bool measuring_ = false;
};

// Samples the head's and the anemometer's flow side by side.
class CalibrateHead : public FlowSamplingStep {
public:
    CalibrateHead(ProcedureBase& owner, std::shared_ptr<CalibrationStatus> status,
                  const settings::configuration::gascontrol::FlowCalibration& section,
                  std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
                  std::shared_ptr<AnemometerController> anemometer);

private:
    // The base class owns the timer and the sample count and has already dealt with missing
    // readings, so both arguments hold a real pair.
    void Record(const CurrentMeasurementValues& head, const AnemometerMeasurementValues& reference) override;
    // Must end the step with a completion or an error report, because the base leaves that to this
    // override and the procedure would otherwise stay on this step.
    void Finish() override;

    std::shared_ptr<CalibrationStatus> status_;
};

// Ends the head's calibration sampling.
class StopBlower : public Step {
public:
    // Needed for a run that gets this far; ProcedureBase::Abort stops the blower itself.
    StopBlower(ProcedureBase& owner, std::shared_ptr<ISimpleHeadController> head);
    void Execute() override;

private:
    std::shared_ptr<ISimpleHeadController> head_;
};

// Waits a last moment and logs the verdict; the verdict itself is evaluated
// again by whoever needs it.
class FinishCalibration : public Step {
public:
    FinishCalibration(ProcedureBase& owner, std::shared_ptr<CalibrationStatus> status,
                      const settings::configuration::gascontrol::FlowCalibration& section,
                      std::shared_ptr<kesto::IMainloop> mainloop);
    void Execute() override;

private:
    // Separate from Execute so that completion can be reported after the wait, without blocking
    // the main loop.
    void CompleteStep();

    std::shared_ptr<CalibrationStatus> status_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::ITimerTask> timer_;
    kesto::Duration wait_;
};

}  // namespace korvan::gas
