#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingDelay.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

namespace korvan::core {

AppStateSamplingDelay::AppStateSamplingDelay(std::shared_ptr<AppComponents> components,
                                             StateDomainSamplingRunning* domain,
                                             std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateSamplingDelay::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
