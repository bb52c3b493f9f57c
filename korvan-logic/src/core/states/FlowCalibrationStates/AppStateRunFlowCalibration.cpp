#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowCalibration.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"

namespace korvan::core {

AppStateRunFlowCalibration::AppStateRunFlowCalibration(std::shared_ptr<AppComponents> components,
                                                       std::shared_ptr<gas::CalibrationStatus> calibrationStatus,
                                                       StateDomainFlowCalibration* domain, const int& calibrationType,
                                                       std::shared_ptr<gas::CalibrationPoint> point,
                                                       std::shared_ptr<report::IAudittrailWriter> /*auditWriter*/) :
    AppState(std::move(components), domain, kName),
    calibrationStatus_(std::move(calibrationStatus)),
    calibrationType_(calibrationType),
    point_(std::move(point))
{
}

void AppStateRunFlowCalibration::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
