#include "korvan-logic/core/states/SealStates/AppStateBreakSeal.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainSeal.h"

namespace korvan::core {

AppStateBreakSeal::AppStateBreakSeal(std::shared_ptr<AppComponents> components, StateDomainSeal* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateBreakSeal::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
