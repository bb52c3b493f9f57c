/*
 * Does nothing on entry: no screen is drawn and no timer started, so whatever was shown stays.
 */
#include "korvan-logic/core/states/CommonStates/AppStateStartupDummy.h"

#include <utility>

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

AppStateStartupDummy::AppStateStartupDummy(std::shared_ptr<AppComponents> components, StateDomain* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateStartupDummy::OnEnter() {}

}  // namespace korvan::core
