#include "korvan-logic/core/states/SamplingRunningStates/AppStateRemovePetriDish.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

namespace korvan::core {

AppStateRemovePetriDish::AppStateRemovePetriDish(std::shared_ptr<AppComponents> components,
                                                 StateDomainSamplingRunning* domain,
                                                 std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateRemovePetriDish::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
