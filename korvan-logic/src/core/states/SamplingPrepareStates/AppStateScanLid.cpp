/*
 * The lid scan step: it shows its empty screen on entry and holds a reference to the owner's
 * sampling record pointer, which must therefore outlive this state.
 */
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanLid.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"

namespace korvan::core {

AppStateScanLid::AppStateScanLid(std::shared_ptr<AppComponents> components, StateDomainSamplingPrepare* domain,
                                 std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateScanLid::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
