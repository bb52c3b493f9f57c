#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

AppStateCalibrationAllowed::AppStateCalibrationAllowed(const std::shared_ptr<AppComponents>& components) :
    headController_(components->GetSimpleHeadController())
{
}

// Not delegating: the virtual base's components may only be read once this
// object's own construction has begun, in the member initialisers.
AppStateCalibrationAllowed::AppStateCalibrationAllowed() :
    AppState(),
    headController_(components_->GetSimpleHeadController())
{
}

AppStateCalibrationAllowed::~AppStateCalibrationAllowed() = default;

bool AppStateCalibrationAllowed::OnWebStartFlowCalibration(
    int calibrationType, bool performAdjustment,
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints)
{
    domain_->ChangeToDomainFlowCalibration(calibrationType, performAdjustment, calibrationPoints);
    return true;
}

bool AppStateCalibrationAllowed::OnWebStartTimeCalibration(int calibrationType, const std::string& timeServer)
{
    domain_->ChangeToDomainTimeCalibration(calibrationType, timeServer);
    return true;
}

}  // namespace korvan::core
