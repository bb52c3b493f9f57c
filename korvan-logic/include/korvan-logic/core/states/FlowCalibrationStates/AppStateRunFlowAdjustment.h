#pragma once

#include <cstdint>
#include <memory>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationAbortBase.h"
#include "korvan-logic/gas/calibration/AdjustmentStatus.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::gas {
class AdjustmentProcedure;
struct Exception;
}  // namespace korvan::gas

namespace korvan::core {

// Adjusts the head's flow sensors for one point of an As-Left run with
// adjustment, showing the running step; then the same point is calibrated. An
// error of the procedure or the head ends the run (status 2). However the state
// is left, a procedure it started does not run on without it.
class AppStateRunFlowAdjustment
    : public AppStateOf<AppStateRunFlowAdjustment, StateDomainFlowCalibration, AppStateGas,
                        AppStateFlowCalibrationAbortBase> {
public:
    // The web's progress query recognises the running adjustment by this name.
    static constexpr const char* kName = "RunAdjustment";

    AppStateRunFlowAdjustment(std::shared_ptr<AppComponents> components,
                              std::shared_ptr<gas::AdjustmentStatus> adjustmentStatus,
                              StateDomainFlowCalibration* domain, int calibrationType,
                              std::shared_ptr<gas::CalibrationPoint> point);
    void OnEnter() override;
    void OnReEnter() override;
    void OnExit() override;
    bool AllowsStatusBarUpdate() const override { return false; }
    bool IsSimpleHeadInUse() const override { return true; }
    void OnHeadError(const gas::Exception& exception) override;
    void OnError(kesto::ErrorCode code) override;
    std::optional<int> GetCalibrationType() const override;
    void ShowStateScreen() override;

    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const { return point_; }
    std::shared_ptr<gas::AdjustmentStatus> GetAdjustmentStatus() const { return adjustmentStatus_; }

private:
    void OnStepStarted(unsigned index);
    void OnAdjustmentDone();

    int calibrationType_;
    std::shared_ptr<gas::CalibrationPoint> point_;
    std::shared_ptr<gas::AdjustmentProcedure> procedure_;
    std::shared_ptr<gas::AdjustmentStatus> adjustmentStatus_;
    std::uint32_t currentStep_ = 0;
    bool started_ = false;
};

}  // namespace korvan::core
