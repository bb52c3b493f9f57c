/*
 * The sampling location scan step: it starts with an empty screen on entry and refers to the
 * sampling record through its owner's pointer, which must stay alive as long as the state does.
 */
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanSamplingLocation.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"

namespace korvan::core {

AppStateScanSamplingLocation::AppStateScanSamplingLocation(std::shared_ptr<AppComponents> components,
                                                           StateDomainSamplingPrepare* domain,
                                                           std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateScanSamplingLocation::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
