#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::core {

class StateDomainFlowCalibration;

// Stand-in until the flow calibration states are built: shows the empty screen.
class AppStateFlowCalibrationPreset : public AppStateGas {
public:
    static constexpr const char* kName = "FlowCalibrationPreset";

    AppStateFlowCalibrationPreset(std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain,
                                  std::shared_ptr<gas::CalibrationPoint> point,
                                  std::shared_ptr<gas::ISimpleHeadController> headController);
    void OnEnter() override;
    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }

private:
    std::shared_ptr<gas::CalibrationPoint> point_;
};

}  // namespace korvan::core
