#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan {
namespace gas {
class ISimpleHeadController;
}
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

// One flow calibration of the sampling head over a list of calibration points.
class StateDomainFlowCalibration : public StateDomainRegular {
public:
    static constexpr const char* kName = "FlowCalibration";
    static constexpr kesto::ErrorCode kCalibrationAborted = static_cast<kesto::ErrorCode>(-74957);

    StateDomainFlowCalibration(std::shared_ptr<AppComponents> components, AppController* controller,
                               int calibrationType, bool performAdjustment,
                               const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints,
                               std::shared_ptr<report::IAudittrailWriter> auditWriter);
    ~StateDomainFlowCalibration() override;
    // Without calibration points it asks for the error domain and builds no state.
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateFlowCalibrationPreset();

    int GetCalibrationType() const { return calibrationType_; }
    bool GetPerformAdjustment() const { return performAdjustment_; }

private:
    std::unique_ptr<AppState> MakePresetState();

    int calibrationType_;
    bool performAdjustment_;
    std::vector<std::shared_ptr<gas::CalibrationPoint>> calibrationPoints_;
    std::shared_ptr<gas::ISimpleHeadController> headController_;
    std::shared_ptr<report::IAudittrailWriter> auditWriter_;
    std::size_t currentPointIndex_ = 0;
};

}  // namespace korvan::core
