#include "korvan-logic/core/states/TimeCalibrationStates/AppStateTimeCalibrationFinished.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"

namespace korvan::core {

AppStateTimeCalibrationFinished::AppStateTimeCalibrationFinished(
    std::shared_ptr<AppComponents> components, StateDomainTimeCalibration* domain,
    std::unique_ptr<TimeCalibrationStatus>& status, std::shared_ptr<report::IAudittrailWriter> /*auditWriter*/,
    const std::string& /*timeServer*/) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateTimeCalibrationFinished::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
