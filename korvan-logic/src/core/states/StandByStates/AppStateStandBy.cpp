#include "korvan-logic/core/states/StandByStates/AppStateStandBy.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainStandBy.h"

namespace korvan::core {

AppStateStandBy::AppStateStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateStandBy::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
