/*
 * The plate scan step: entry brings up the empty screen, and the sampling record is held through a
 * reference to its owner's pointer, so that pointer has to outlive the state.
 */
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanPetriDish.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"

namespace korvan::core {

AppStateScanPetriDish::AppStateScanPetriDish(std::shared_ptr<AppComponents> components,
                                             StateDomainSamplingPrepare* domain,
                                             std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateScanPetriDish::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
