#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingNote.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

namespace korvan::core {

AppStateSamplingNote::AppStateSamplingNote(std::shared_ptr<AppComponents> components,
                                           StateDomainSamplingRunning* domain,
                                           std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    status_(status)
{
}

void AppStateSamplingNote::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
