#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowAdjustment.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"

namespace korvan::core {

AppStateRunFlowAdjustment::AppStateRunFlowAdjustment(std::shared_ptr<AppComponents> components,
                                                     std::shared_ptr<gas::AdjustmentStatus> adjustmentStatus,
                                                     StateDomainFlowCalibration* domain, int calibrationType,
                                                     std::shared_ptr<gas::CalibrationPoint> point) :
    AppState(std::move(components), domain, kName),
    adjustmentStatus_(std::move(adjustmentStatus)),
    calibrationType_(calibrationType),
    point_(std::move(point))
{
}

void AppStateRunFlowAdjustment::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
