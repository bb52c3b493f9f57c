/*
 * Builds the ordered list of steps that adjusts one flow point of the head, then hands control to
 * the base procedure. The steps pass data through the shared status: measured ambient means feed
 * the target flow, the target feeds the blower regulation, and the speed and samples found there
 * go into the record written to the head. The order of the appends is therefore part of the
 * algorithm.
 */
#include "korvan-logic/gas/calibration/AdjustmentProcedure.h"

#include <chrono>

#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/calibration/AdjustmentSteps.h"
#include "korvan-logic/gas/calibration/CalibrationSteps.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::gas {

AdjustmentProcedure::AdjustmentProcedure(const settings::configuration::SimpleHeadController& section,
                                         std::shared_ptr<ISimpleHeadController> headController,
                                         std::shared_ptr<AnemometerController> anemometerController,
                                         std::shared_ptr<kesto::IMainloop> mainloop) :
    ProcedureBase("Adjustment", section, std::move(headController), std::move(anemometerController),
                  std::move(mainloop))
{
}

void AdjustmentProcedure::Start(const std::shared_ptr<AdjustmentStatus>& status, std::int32_t type,
                                const std::shared_ptr<CalibrationPoint>& point, ProgressCallback progress,
                                ErrorCallback error, ExceptionCallback exception, DoneCallback done)
{
    ReleaseStepsNow();
    // With a null status or point no step is appended, yet the base Start still receives the call
    // and its callbacks.
    if (status && point) {
        const auto& flow = section_.GetFlowCalibration();
        // Builds a new step per call, because a first point needs two separate environment
        // measurements in one run.
        auto measure = [&] {
            return std::make_shared<MeasureEnvironment>(*this, status, flow, mainloop_, headController_,
                                                        anemometerController_);
        };
        if (point->IsFirstCalibrationPoint()) {
            AppendStep(std::make_shared<ResetCertificate>(*this, headController_, Head::CertificateType{0}));
            AppendStep(std::make_shared<ResetAmbientSensor>(*this, status, headController_));
            AppendStep(measure());
            AppendStep(std::make_shared<AdjustAmbientSensor>(*this, status, headController_));
        }
        // On a first point this is the second measurement, taken after the new ambient offsets
        // went to the head, so the target calculation follows a measurement with those offsets in
        // place.
        AppendStep(measure());
        AppendStep(std::make_shared<CalculateFlowRate>(*this, status, section_));
        AppendStep(std::make_shared<SetFlowRate>(*this, status, flow, mainloop_, headController_,
                                                 anemometerController_, point->GetAdjustmentSlot()));
        AppendStep(std::make_shared<StabilizeFlowRate>(
            *this, mainloop_, std::chrono::seconds(flow.GetAdjustmentFlowStabilizationDurationInSeconds())));
        AppendStep(std::make_shared<AdjustHead>(*this, status, flow, mainloop_, headController_, anemometerController_));
        AppendStep(std::make_shared<WriteHeadAdjustment>(*this, status, headController_, anemometerController_));
    }
    ProcedureBase::Start(status, type, point, std::move(progress), std::move(error), std::move(exception),
                         std::move(done));
}

}  // namespace korvan::gas
