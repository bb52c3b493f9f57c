/*
 * Shows the blocked-user dialog, from which either callback or the power button leads to the app
 * start. The session id is taken from the domain at construction, and the session is ended both in
 * OnExit() and in the destructor, so it also goes when the state is destroyed without an exit.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStatePasswordChangeBlocked.h"

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStatePasswordChangeBlocked::AppStatePasswordChangeBlocked(std::shared_ptr<AppComponents> components,
                                                             StateDomainChangePassword* domain) :
    AppStateOf(std::move(components), domain),
    session_(domain->GetSession())
{
}

AppStatePasswordChangeBlocked::~AppStatePasswordChangeBlocked()
{
    EndSession();
}

void AppStatePasswordChangeBlocked::OnExit()
{
    EndSession();
}

void AppStatePasswordChangeBlocked::EndSession()
{
    const auto userManager = components_->GetUserManager();
    // Makes a repeated call harmless: once OnExit() has removed the session, the destructor's call
    // returns here.
    if (!userManager || !userManager->DoesLoginSessionExist(session_)) {
        return;
    }
    // The logout needs the session, so it comes before the removal.
    if (userManager->IsLoggedIn(session_)) {
        userManager->LogOut(session_);
    }
    userManager->RemoveLoginSession(session_);
}

void AppStatePasswordChangeBlocked::OnEnter()
{
    if (!screen_) {
        return;
    }
    auto start = [this] {
        return sigc::track_obj([this](const std::string&) { domain_->ChangeToDomainAppStart(); }, *this);
    };
    dialog_ = screen_->ShowUserBlockedDialog(start(), start());
}

void AppStatePasswordChangeBlocked::OnPowerButtonPressed()
{
    domain_->ChangeToDomainAppStart();
}

}  // namespace korvan::core
