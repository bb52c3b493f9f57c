#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationAbortBase.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"

namespace korvan {
namespace gas {
class CalibrationProcedure;
struct Exception;
}
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

// Measures one point against the anemometer ("Calibration point" in the audit
// trail), showing the running step; then the next point's preset or, after the
// last point, the finish. The point's results stay in the domain's record.
// However the state is left, a procedure it started does not run on without it.
class AppStateRunFlowCalibration
    : public AppStateOf<AppStateRunFlowCalibration, StateDomainFlowCalibration, AppStateGas,
                        AppStateFlowCalibrationAbortBase> {
public:
    // The web's progress query recognises the running calibration by this name.
    static constexpr const char* kName = "RunCalibration";

    AppStateRunFlowCalibration(std::shared_ptr<AppComponents> components,
                               std::shared_ptr<gas::CalibrationStatus> calibrationStatus,
                               StateDomainFlowCalibration* domain, const int& calibrationType,
                               std::shared_ptr<gas::CalibrationPoint> point,
                               std::shared_ptr<report::IAudittrailWriter> auditWriter);
    void OnEnter() override;
    void OnReEnter() override;
    void OnExit() override;
    bool AllowsStatusBarUpdate() const override { return false; }
    bool IsSimpleHeadInUse() const override { return true; }
    std::optional<int> GetCalibrationType() const override;
    void ShowStateScreen() override;

    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }
    std::shared_ptr<gas::CalibrationStatus> GetCalibrationStatus() const { return calibrationStatus_; }
    // "<lid>, <flow truncated> <unit>, <type>" of the audit entry.
    static std::string AuditParameter(const gas::CalibrationPoint& point, int calibrationType);

private:
    void OnStepStarted(unsigned index);
    void OnProcedureError(kesto::ErrorCode code);
    void OnProcedureException(const gas::Exception& exception);
    void OnCalibrationDone();

    int calibrationType_;
    std::shared_ptr<gas::CalibrationPoint> point_;
    std::shared_ptr<gas::CalibrationProcedure> procedure_;
    std::shared_ptr<gas::CalibrationStatus> calibrationStatus_;
    bool started_ = false;
};

}  // namespace korvan::core
