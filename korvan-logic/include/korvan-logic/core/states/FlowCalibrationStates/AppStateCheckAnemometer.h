#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::report {
class IAudittrailWriter;
}

namespace korvan::core {

class StateDomainFlowCalibration;

// Stand-in until the flow calibration states are built: shows the empty screen.
class AppStateCheckAnemometer : public AppStateGas {
public:
    static constexpr const char* kName = "CheckAnemometer";

    AppStateCheckAnemometer(std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain,
                            int calibrationType, bool performAdjustment, std::shared_ptr<gas::CalibrationPoint> point,
                            std::shared_ptr<report::IAudittrailWriter> auditWriter);
    void OnEnter() override;
    std::optional<int> GetCalibrationType() const override { return calibrationType_; }
    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }

private:
    int calibrationType_;
    std::shared_ptr<gas::CalibrationPoint> point_;
};

}  // namespace korvan::core
