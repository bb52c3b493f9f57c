#include "korvan-logic/core/states/ChangePasswordStates/AppStateNoncompliantPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"

namespace korvan::core {

AppStateNoncompliantPassword::AppStateNoncompliantPassword(std::shared_ptr<AppComponents> components,
                                                           StateDomainChangePassword* domain,
                                                           const std::string& /*currentPassword*/) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateNoncompliantPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
