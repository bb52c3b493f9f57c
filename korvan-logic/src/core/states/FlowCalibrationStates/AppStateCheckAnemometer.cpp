#include "korvan-logic/core/states/FlowCalibrationStates/AppStateCheckAnemometer.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"

namespace korvan::core {

AppStateCheckAnemometer::AppStateCheckAnemometer(std::shared_ptr<AppComponents> components,
                                                 StateDomainFlowCalibration* domain, int calibrationType,
                                                 bool /*performAdjustment*/,
                                                 std::shared_ptr<gas::CalibrationPoint> point,
                                                 std::shared_ptr<report::IAudittrailWriter> /*auditWriter*/) :
    AppState(std::move(components), domain, kName),
    calibrationType_(calibrationType),
    point_(std::move(point))
{
}

void AppStateCheckAnemometer::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
