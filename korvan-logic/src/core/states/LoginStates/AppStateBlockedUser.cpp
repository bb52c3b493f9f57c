#include "korvan-logic/core/states/LoginStates/AppStateBlockedUser.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainLogin.h"

namespace korvan::core {

AppStateBlockedUser::AppStateBlockedUser(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                                         kesto::ErrorCode /*code*/) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateBlockedUser::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
