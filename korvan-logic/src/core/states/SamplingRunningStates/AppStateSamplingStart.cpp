#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingStart.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

namespace korvan::core {

AppStateSamplingStart::AppStateSamplingStart(std::shared_ptr<AppComponents> components,
                                             StateDomainSamplingRunning* domain,
                                             std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    status_(status)
{
}

void AppStateSamplingStart::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
