#pragma once

#include <memory>

#include "korvan-logic/gas/calibration/AdjustmentStatus.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace korvan::gas {

// Brings the head's flow measurement of one calibration point into line with
// the anemometer and writes the flow-sensor adjustment into the head; the first
// point of a run also invalidates the As-Left certificate and adjusts the
// ambient sensors.
class AdjustmentProcedure : public ProcedureBase {
public:
    AdjustmentProcedure(const settings::configuration::SimpleHeadController& section,
                        std::shared_ptr<ISimpleHeadController> headController,
                        std::shared_ptr<AnemometerController> anemometerController,
                        std::shared_ptr<kesto::IMainloop> mainloop);

    void Start(const std::shared_ptr<AdjustmentStatus>& status, std::int32_t type,
               const std::shared_ptr<CalibrationPoint>& point, ProgressCallback progress, ErrorCallback error,
               ExceptionCallback exception, DoneCallback done);
};

}  // namespace korvan::gas
