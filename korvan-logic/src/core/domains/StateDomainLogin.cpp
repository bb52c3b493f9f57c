/*
 * Leads a login from the user name to the password, with further states for a wrong password and a
 * blocked user. The domain does not store the session here: its id travels as an argument from one
 * change of state to the next.
 */
#include "korvan-logic/core/domains/StateDomainLogin.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/LoginStates/AppStateBlockedUser.h"
#include "korvan-logic/core/states/LoginStates/AppStateEnterPassword.h"
#include "korvan-logic/core/states/LoginStates/AppStateEnterUserName.h"
#include "korvan-logic/core/states/LoginStates/AppStateWrongPassword.h"

namespace korvan::core {

StateDomainLogin::StateDomainLogin(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainLogin::CreateInitialState()
{
    return std::make_unique<AppStateEnterUserName>(components_, this);
}

void StateDomainLogin::ChangeToStateEnterUserName()
{
    ChangeState(std::make_unique<AppStateEnterUserName>(components_, this));
}

// The caller has to supply the session, as the domain has none to fall back on.
void StateDomainLogin::ChangeToStateEnterPassword(user::SessionId session)
{
    ChangeState(std::make_unique<AppStateEnterPassword>(components_, this, session));
}

void StateDomainLogin::ChangeToStateWrongPassword(user::SessionId session)
{
    ChangeState(std::make_unique<AppStateWrongPassword>(components_, this, session));
}

// Passes on an error code and no session, so the blocked state is not given a login to continue.
void StateDomainLogin::ChangeToStateBlockedUser(kesto::ErrorCode code)
{
    ChangeState(std::make_unique<AppStateBlockedUser>(components_, this, code));
}

}  // namespace korvan::core
