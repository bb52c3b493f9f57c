#include "korvan-logic/core/states/LoginStates/AppStateEnterUserName.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainLogin.h"

namespace korvan::core {

AppStateEnterUserName::AppStateEnterUserName(std::shared_ptr<AppComponents> components, StateDomainLogin* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateEnterUserName::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
