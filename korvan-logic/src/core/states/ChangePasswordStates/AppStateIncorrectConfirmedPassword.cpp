/*
 * Shows an empty screen and waits for nothing of its own. The current password handed to the
 * constructor is ignored, so no copy of it is held here that would have to be wiped.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStateIncorrectConfirmedPassword.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"

namespace korvan::core {

AppStateIncorrectConfirmedPassword::AppStateIncorrectConfirmedPassword(std::shared_ptr<AppComponents> components,
                                                                       StateDomainChangePassword* domain,
                                                                       const std::string& /*currentPassword*/) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateIncorrectConfirmedPassword::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
