#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"

namespace korvan::report {
class IAudittrailWriter;
}

namespace korvan::core {

class StateDomainFlowCalibration;

// Stand-in until the flow calibration states are built: shows the empty screen.
class AppStateRunFlowCalibration : public AppStateGas {
public:
    // The web's progress query recognises the running calibration by this name.
    static constexpr const char* kName = "RunCalibration";

    AppStateRunFlowCalibration(std::shared_ptr<AppComponents> components,
                               std::shared_ptr<gas::CalibrationStatus> calibrationStatus,
                               StateDomainFlowCalibration* domain, const int& calibrationType,
                               std::shared_ptr<gas::CalibrationPoint> point,
                               std::shared_ptr<report::IAudittrailWriter> auditWriter);
    void OnEnter() override;
    std::optional<int> GetCalibrationType() const override { return calibrationType_; }
    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }
    std::shared_ptr<gas::CalibrationStatus> GetCalibrationStatus() const { return calibrationStatus_; }

private:
    std::shared_ptr<gas::CalibrationStatus> calibrationStatus_;
    int calibrationType_;
    std::shared_ptr<gas::CalibrationPoint> point_;
};

}  // namespace korvan::core
