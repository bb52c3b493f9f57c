#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationPreset.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"

namespace korvan::core {

AppStateFlowCalibrationPreset::AppStateFlowCalibrationPreset(
    std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain,
    std::shared_ptr<gas::CalibrationPoint> point, std::shared_ptr<gas::ISimpleHeadController> /*headController*/) :
    AppState(std::move(components), domain, kName),
    point_(std::move(point))
{
}

void AppStateFlowCalibrationPreset::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
