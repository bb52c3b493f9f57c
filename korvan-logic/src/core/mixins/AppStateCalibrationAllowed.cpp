#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

AppStateCalibrationAllowed::AppStateCalibrationAllowed(const std::shared_ptr<AppComponents>& components) :
    headController_(components->GetSimpleHeadController())
{
}

AppStateCalibrationAllowed::AppStateCalibrationAllowed() : AppStateCalibrationAllowed(components_) {}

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
