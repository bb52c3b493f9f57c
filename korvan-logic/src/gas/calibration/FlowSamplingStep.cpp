/*
 * Takes flow samples on a main loop timer, pairing each head reading with an anemometer reading.
 * Execute starts the timer, and each tick passes one pair to Record until the configured count is
 * reached and Finish runs. A missing reading from either device ends the step with an error
 * instead.
 */
#include "korvan-logic/gas/calibration/FlowSamplingStep.h"

#include <chrono>

#include "kesto-utils/Log.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::gas {

FlowSamplingStep::FlowSamplingStep(ProcedureBase& owner, std::string name,
                                   const settings::configuration::gascontrol::FlowCalibration& section,
                                   std::shared_ptr<kesto::IMainloop> mainloop,
                                   std::shared_ptr<ISimpleHeadController> head,
                                   std::shared_ptr<AnemometerController> anemometer) :
    Step(owner, std::move(name)),
    mainloop_(std::move(mainloop)),
    head_(std::move(head)),
    anemometer_(std::move(anemometer)),
    interval_(std::chrono::milliseconds(section.GetFlowMeasurementIntervalInMilliseconds())),
    samples_(section.GetFlowMeasurementCount())
{
}

void FlowSamplingStep::Execute()
{
    LOG(INFO) << "Starting to measure flow";
    // Restarting from zero lets the same step object be executed again.
    count_ = 0;
    // Each request returns the previous reply: ask once so the first sample has one.
    static_cast<void>(anemometer_->GetCurrentMeasurement());
    samplingTask_ = mainloop_->CreateTimerTask([this] { return OnMeasurementInterval(); }, interval_);
}

bool FlowSamplingStep::OnMeasurementInterval()
{
    const auto head = head_->GetCurrentMeasurementValues();
    const auto reference = anemometer_->GetCurrentMeasurement();
    // One missing reading aborts the step, so Record gets complete pairs. The blower is stopped
    // before the error reaches the owner.
    if (!head || !reference) {
        LOG(ERROR) << "Failed to measure flow";
        static_cast<void>(head_->StopBlower());
        ReportError(kCalibrationAborted);
        return false;
    }
    ++count_;
    Record(*head, *reference);
    // True keeps the timer running. The count already includes this sample, so with 20 samples the
    // twentieth tick calls Finish.
    if (count_ < samples_) {
        return true;
    }
    Finish();
    return false;
}

}  // namespace korvan::gas
