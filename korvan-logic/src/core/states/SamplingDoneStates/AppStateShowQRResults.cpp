#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSamplingDone.h"

namespace korvan::core {

AppStateShowQRResults::AppStateShowQRResults(std::shared_ptr<AppComponents> components, StateDomainSamplingDone* domain,
                                             std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::move(components), domain, kName),
    status_(status)
{
}

void AppStateShowQRResults::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
