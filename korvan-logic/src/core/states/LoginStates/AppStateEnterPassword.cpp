#include "korvan-logic/core/states/LoginStates/AppStateEnterPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainLogin.h"

namespace korvan::core {

AppStateEnterPassword::AppStateEnterPassword(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                                             user::SessionId session) :
    AppState(std::move(components), domain, kName),
    session_(session)
{
}

void AppStateEnterPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
