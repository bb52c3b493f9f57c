#include "korvan-logic/core/domains/StateDomainFlushMode.h"

#include <utility>

#include "korvan-logic/core/states/FlushModeStates/AppStateFlushMode.h"

namespace korvan::core {

StateDomainFlushMode::StateDomainFlushMode(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, true)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainFlushMode::CreateInitialState()
{
    return std::make_unique<AppStateFlushMode>(components_, this);
}

}  // namespace korvan::core
