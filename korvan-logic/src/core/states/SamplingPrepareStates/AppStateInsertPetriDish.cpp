#include "korvan-logic/core/states/SamplingPrepareStates/AppStateInsertPetriDish.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"

namespace korvan::core {

AppStateInsertPetriDish::AppStateInsertPetriDish(std::shared_ptr<AppComponents> components,
                                                 StateDomainSamplingPrepare* domain,
                                                 std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateInsertPetriDish::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
