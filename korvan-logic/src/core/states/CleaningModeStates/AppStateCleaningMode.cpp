#include "korvan-logic/core/states/CleaningModeStates/AppStateCleaningMode.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainCleaningMode.h"

namespace korvan::core {

AppStateCleaningMode::AppStateCleaningMode(std::shared_ptr<AppComponents> components, StateDomainCleaningMode* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateCleaningMode::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
