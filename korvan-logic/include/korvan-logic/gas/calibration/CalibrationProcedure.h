/*
 * Declares the run that measures one calibration point: collaborators are handed over at
 * construction, while the status record, type, point and callbacks come with each Start call.
 */
#pragma once

#include <memory>

#include "korvan-logic/gas/calibration/CalibrationStatus.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace korvan {
// Incomplete types suffice here, since the three appear only as shared_ptr parameters.
class ComponentsInfo;
class SettingsRepository;
class VersionInfo;
}  // namespace korvan

namespace korvan::gas {

// Measures one calibration point against the anemometer: environment, flow
// set-up, stabilisation, side-by-side flow samples, stop and verdict.
class CalibrationProcedure : public ProcedureBase {
public:
    CalibrationProcedure(const settings::configuration::SimpleHeadController& section,
                         std::shared_ptr<SettingsRepository> settingsRepository,
                         std::shared_ptr<ISimpleHeadController> headController,
                         std::shared_ptr<AnemometerController> anemometerController,
                         std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ComponentsInfo> componentsInfo,
                         std::shared_ptr<VersionInfo> versionInfo);

    // The operation mode is held by both status and point, and this signature does not tie them
    // together; status takes its mode and tolerances at construction and keeps them through Reset.
    void Start(const std::shared_ptr<CalibrationStatus>& status, std::int32_t type,
               const std::shared_ptr<CalibrationPoint>& point, ProgressCallback progress, ErrorCallback error,
               ExceptionCallback exception, DoneCallback done);
};

}  // namespace korvan::gas
