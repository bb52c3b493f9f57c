#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationFinished.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"

namespace korvan::core {

AppStateFlowCalibrationFinished::AppStateFlowCalibrationFinished(
    std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain, const int& calibrationType,
    const bool& /*performAdjustment*/, std::shared_ptr<gas::ISimpleHeadController> /*headController*/,
    std::shared_ptr<AnemometerController> /*anemometerController*/,
    const settings::configuration::SimpleHeadController& /*section*/,
    std::shared_ptr<SettingsRepository> /*settingsRepository*/, std::shared_ptr<ComponentsInfo> /*componentsInfo*/,
    std::shared_ptr<VersionInfo> /*versionInfo*/,
    std::vector<std::shared_ptr<gas::CalibrationStatus>> calibrationStatuses,
    std::shared_ptr<report::IAudittrailWriter> /*auditWriter*/) :
    AppState(std::move(components), domain, kName),
    calibrationType_(calibrationType),
    calibrationStatuses_(std::move(calibrationStatuses))
{
}

void AppStateFlowCalibrationFinished::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
