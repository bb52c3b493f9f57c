#include "korvan-logic/core/states/FlushModeStates/AppStateFlushMode.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainFlushMode.h"

namespace korvan::core {

AppStateFlushMode::AppStateFlushMode(std::shared_ptr<AppComponents> components, StateDomainFlushMode* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateFlushMode::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
