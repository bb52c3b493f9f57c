#include "korvan-logic/core/states/SamplingPrepareStates/AppStateInsertPetriDish.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"

namespace korvan::core {

AppStateInsertPetriDish::AppStateInsertPetriDish(std::shared_ptr<AppComponents> components,
                                                 StateDomainSamplingPrepare* domain,
                                                 std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateCalibrationAllowed(components),
    status_(status)
{
}

void AppStateInsertPetriDish::OnEnter()
{
    InitScreen();
}

void AppStateInsertPetriDish::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
