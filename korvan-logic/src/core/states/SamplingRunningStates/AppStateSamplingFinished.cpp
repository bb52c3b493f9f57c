#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingFinished.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

namespace korvan::core {

AppStateSamplingFinished::AppStateSamplingFinished(std::shared_ptr<AppComponents> components,
                                                   StateDomainSamplingRunning* domain,
                                                   std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    status_(status)
{
}

void AppStateSamplingFinished::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
