#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/gas/calibration/AdjustmentStatus.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::core {

class StateDomainFlowCalibration;

// Stand-in until the flow calibration states are built: shows the empty screen.
class AppStateRunFlowAdjustment : public AppStateGas {
public:
    // The web's progress query recognises the running adjustment by this name.
    static constexpr const char* kName = "RunAdjustment";

    AppStateRunFlowAdjustment(std::shared_ptr<AppComponents> components,
                              std::shared_ptr<gas::AdjustmentStatus> adjustmentStatus,
                              StateDomainFlowCalibration* domain, int calibrationType,
                              std::shared_ptr<gas::CalibrationPoint> point);
    void OnEnter() override;
    std::optional<int> GetCalibrationType() const override { return calibrationType_; }
    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }
    std::shared_ptr<gas::AdjustmentStatus> GetAdjustmentStatus() const { return adjustmentStatus_; }

private:
    std::shared_ptr<gas::AdjustmentStatus> adjustmentStatus_;
    int calibrationType_;
    std::shared_ptr<gas::CalibrationPoint> point_;
};

}  // namespace korvan::core
