#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"

#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationPreset.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

StateDomainFlowCalibration::StateDomainFlowCalibration(
    std::shared_ptr<AppComponents> components, AppController* controller, int calibrationType, bool performAdjustment,
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints,
    std::shared_ptr<report::IAudittrailWriter> auditWriter) :
    StateDomainRegular(std::move(components), controller, kName, true),
    calibrationType_(calibrationType),
    performAdjustment_(performAdjustment),
    calibrationPoints_(calibrationPoints),
    headController_(components_->GetSimpleHeadController()),
    auditWriter_(std::move(auditWriter))
{
}

StateDomainFlowCalibration::~StateDomainFlowCalibration() = default;

std::optional<std::unique_ptr<AppState>> StateDomainFlowCalibration::CreateInitialState()
{
    if (calibrationPoints_.empty()) {
        LOG(ERROR) << "No calibration points available";
        ChangeToDomainError(kCalibrationAborted);
        return std::nullopt;
    }
    return MakePresetState();
}

void StateDomainFlowCalibration::ChangeToStateFlowCalibrationPreset()
{
    if (currentPointIndex_ < calibrationPoints_.size()) {
        ChangeState(MakePresetState());
    }
}

std::unique_ptr<AppState> StateDomainFlowCalibration::MakePresetState()
{
    return std::make_unique<AppStateFlowCalibrationPreset>(components_, this, calibrationPoints_[currentPointIndex_],
                                                           headController_);
}

}  // namespace korvan::core
