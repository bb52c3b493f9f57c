#include "korvan-logic/core/states/StandByStates/AppStateExitStandBy.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainStandBy.h"

namespace korvan::core {

AppStateExitStandBy::AppStateExitStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain,
                                         bool rtcCheck) :
    AppState(std::move(components), domain, kName),
    rtcCheck_(rtcCheck)
{
}

void AppStateExitStandBy::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
