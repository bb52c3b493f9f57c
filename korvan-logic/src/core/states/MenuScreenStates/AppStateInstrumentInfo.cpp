#include "korvan-logic/core/states/MenuScreenStates/AppStateInstrumentInfo.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainMenuScreen.h"

namespace korvan::core {

AppStateInstrumentInfo::AppStateInstrumentInfo(std::shared_ptr<AppComponents> components,
                                               StateDomainMenuScreen* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateInstrumentInfo::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
