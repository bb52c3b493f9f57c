/*
 * Runs the password change as a subroutine domain whose states call back into it to move on. The
 * domain itself stores only the session; the passwords entered so far are passed from state to
 * state as arguments. A state that may lead back to the new password therefore has to be given the
 * current one.
 */
#include "korvan-logic/core/domains/StateDomainChangePassword.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/ChangePasswordStates/AppStateConfirmNewPassword.h"
#include "korvan-logic/core/states/ChangePasswordStates/AppStateEnterCurrentPassword.h"
#include "korvan-logic/core/states/ChangePasswordStates/AppStateIncorrectConfirmedPassword.h"
#include "korvan-logic/core/states/ChangePasswordStates/AppStateIncorrectPassword.h"
#include "korvan-logic/core/states/ChangePasswordStates/AppStateNewPassword.h"
#include "korvan-logic/core/states/ChangePasswordStates/AppStateNoncompliantPassword.h"
#include "korvan-logic/core/states/ChangePasswordStates/AppStatePasswordChangeBlocked.h"
#include "korvan-logic/core/states/ChangePasswordStates/AppStatePasswordChangedSuccessfully.h"

namespace korvan::core {

StateDomainChangePassword::StateDomainChangePassword(std::shared_ptr<AppComponents> components,
                                                     AppController* controller, user::SessionId session) :
    StateDomainSubroutine(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    session_(session)
{
}

// The first state is returned to the caller, whereas later changes, including a return to this
// same state, go through ChangeState().
std::optional<std::unique_ptr<AppState>> StateDomainChangePassword::CreateInitialState()
{
    return std::make_unique<AppStateEnterCurrentPassword>(components_, this, session_);
}

void StateDomainChangePassword::ChangeToStateEnterCurrentPassword()
{
    ChangeState(std::make_unique<AppStateEnterCurrentPassword>(components_, this, session_));
}

void StateDomainChangePassword::ChangeToStateNewPassword(const std::string& currentPassword)
{
    ChangeState(std::make_unique<AppStateNewPassword>(components_, this, currentPassword));
}

// Besides the session, this state gets both passwords, since the domain has kept neither of them.
void StateDomainChangePassword::ChangeToStateConfirmNewPassword(const std::string& currentPassword,
                                                                const std::string& newPassword)
{
    ChangeState(
        std::make_unique<AppStateConfirmNewPassword>(components_, this, session_, currentPassword, newPassword));
}

// No password is passed on, so after a wrong entry the current password has to be supplied again.
void StateDomainChangePassword::ChangeToStateIncorrectPassword()
{
    ChangeState(std::make_unique<AppStateIncorrectPassword>(components_, this));
}

// Carries the current password along, so that ChangeToStateNewPassword() can be called again
// without asking for it.
void StateDomainChangePassword::ChangeToStateNoncompliantPassword(const std::string& currentPassword)
{
    ChangeState(std::make_unique<AppStateNoncompliantPassword>(components_, this, currentPassword));
}

void StateDomainChangePassword::ChangeToStateIncorrectConfirmedPassword(const std::string& currentPassword)
{
    ChangeState(std::make_unique<AppStateIncorrectConfirmedPassword>(components_, this, currentPassword));
}

void StateDomainChangePassword::ChangeToStatePasswordChangedSuccessfully()
{
    ChangeState(std::make_unique<AppStatePasswordChangedSuccessfully>(components_, this));
}

// Takes neither session nor password, so the blocked state has nothing with which to resume the
// change.
void StateDomainChangePassword::ChangeToStateUserBlocked()
{
    ChangeState(std::make_unique<AppStatePasswordChangeBlocked>(components_, this));
}

}  // namespace korvan::core
