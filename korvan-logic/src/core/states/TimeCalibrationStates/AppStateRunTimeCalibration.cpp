#include "korvan-logic/core/states/TimeCalibrationStates/AppStateRunTimeCalibration.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"

namespace korvan::core {

AppStateRunTimeCalibration::AppStateRunTimeCalibration(std::shared_ptr<AppComponents> components,
                                                       StateDomainTimeCalibration* domain, int calibrationType,
                                                       const std::string& /*timeServer*/,
                                                       std::unique_ptr<TimeCalibrationStatus>& status) :
    AppState(std::move(components), domain, kName),
    calibrationType_(calibrationType),
    status_(status)
{
}

void AppStateRunTimeCalibration::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
