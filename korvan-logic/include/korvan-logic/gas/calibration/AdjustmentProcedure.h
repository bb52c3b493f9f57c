#pragma once

#include <memory>

#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace kesto {
class IMainloop;
}
namespace korvan {
class AnemometerController;
namespace settings::configuration {
class SimpleHeadController;
}
}  // namespace korvan

namespace korvan::gas {

class ISimpleHeadController;

// Stand-in until the calibration procedures are built: the flow adjustment of
// one calibration point, shared by the adjustment state and the web's progress
// query.
class AdjustmentProcedure : public ProcedureBase {
public:
    AdjustmentProcedure(const settings::configuration::SimpleHeadController& /*section*/,
                        std::shared_ptr<ISimpleHeadController> /*headController*/,
                        std::shared_ptr<AnemometerController> /*anemometerController*/,
                        std::shared_ptr<kesto::IMainloop> /*mainloop*/) :
        ProcedureBase("Adjustment")
    {
    }
};

}  // namespace korvan::gas
