/*
 * Builds the step list for calibrating the head at one flow point and passes control to the base
 * procedure. The run measures the environment, sets the flow, waits for it to settle, samples the
 * head against the anemometer, stops the blower and finishes. The steps share the status object
 * for their data and depend on this order. The details of the reference device go into the status
 * before the first step is appended.
 */
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"

#include <chrono>

#include "kesto-utils/Log.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/gas/calibration/CalibrationSteps.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::gas {

CalibrationProcedure::CalibrationProcedure(const settings::configuration::SimpleHeadController& section,
                                           std::shared_ptr<SettingsRepository> /*settingsRepository*/,
                                           std::shared_ptr<ISimpleHeadController> headController,
                                           std::shared_ptr<AnemometerController> anemometerController,
                                           std::shared_ptr<kesto::IMainloop> mainloop,
                                           std::shared_ptr<ComponentsInfo> /*componentsInfo*/,
                                           std::shared_ptr<VersionInfo> /*versionInfo*/) :
    ProcedureBase("Calibration", section, std::move(headController), std::move(anemometerController),
                  std::move(mainloop))
{
}

void CalibrationProcedure::Start(const std::shared_ptr<CalibrationStatus>& status, std::int32_t type,
                                 const std::shared_ptr<CalibrationPoint>& point, ProgressCallback progress,
                                 ErrorCallback error, ExceptionCallback exception, DoneCallback done)
{
    auto device = anemometerController_ ? anemometerController_->GetDeviceInfo() : std::nullopt;
    // Tested before anything is changed, so a refused start leaves the earlier steps and the
    // status as they were. A null controller counts as missing device information.
    if (!device || !status) {
        LOG(ERROR) << "Failed to get anemometer device information";
        // The callback is passed along here because the base Start, which otherwise receives the
        // callbacks, has not been called yet.
        Fail(std::move(error), kCalibrationAborted);
        return;
    }
    status->SetReferenceDevice(std::move(device));
    const auto& flow = section_.GetFlowCalibration();
    auto finish = std::make_shared<FinishCalibration>(*this, status, flow, mainloop_);
    ReleaseStepsNow();
    AppendStep(std::make_shared<MeasureEnvironment>(*this, status, flow, mainloop_, headController_,
                                                    anemometerController_));
    AppendStep(std::make_shared<SetFlowRateAndVolume>(*this, status, flow, mainloop_, headController_));
    AppendStep(std::make_shared<StabilizeFlowRate>(
        *this, mainloop_, std::chrono::seconds(flow.GetCalibrationFlowStabilizationDurationInSeconds())));
    AppendStep(std::make_shared<CalibrateHead>(*this, status, flow, mainloop_, headController_, anemometerController_));
    // Sampling needs the blower running, so the stop comes after CalibrateHead and before the
    // finishing step.
    AppendStep(std::make_shared<StopBlower>(*this, headController_));
    AppendStep(std::move(finish));
    ProcedureBase::Start(status, type, point, std::move(progress), std::move(error), std::move(exception),
                         std::move(done));
}

}  // namespace korvan::gas
