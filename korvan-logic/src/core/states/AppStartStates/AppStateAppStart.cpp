#include "korvan-logic/core/states/AppStartStates/AppStateAppStart.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainAppStart.h"

namespace korvan::core {

AppStateAppStart::AppStateAppStart(std::shared_ptr<AppComponents> components, StateDomainAppStart* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateAppStart::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
