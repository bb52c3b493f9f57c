#include "korvan-logic/core/states/SamplingPrepareStates/AppStateSamplingSettings.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"

namespace korvan::core {

AppStateSamplingSettings::AppStateSamplingSettings(std::shared_ptr<AppComponents> components,
                                                   StateDomainSamplingPrepare* domain,
                                                   std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateCalibrationAllowed(components),
    status_(status)
{
}

void AppStateSamplingSettings::OnEnter()
{
    InitScreen();
}

void AppStateSamplingSettings::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
