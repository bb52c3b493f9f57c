#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingSqsWait.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

namespace korvan::core {

AppStateSamplingSqsWait::AppStateSamplingSqsWait(std::shared_ptr<AppComponents> components,
                                                 StateDomainSamplingRunning* domain,
                                                 std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateSamplingSqsWait::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
