#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingProgress.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

namespace korvan::core {

AppStateSamplingProgress::AppStateSamplingProgress(std::shared_ptr<AppComponents> components,
                                                   StateDomainSamplingRunning* domain,
                                                   std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateSamplingProgress::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
