#include "korvan-logic/core/states/LoginStates/AppStateWrongPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainLogin.h"

namespace korvan::core {

AppStateWrongPassword::AppStateWrongPassword(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                                             user::SessionId session) :
    AppState(std::move(components), domain, kName),
    session_(session)
{
}

void AppStateWrongPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
