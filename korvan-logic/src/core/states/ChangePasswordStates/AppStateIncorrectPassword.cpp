/*
 * Offers a retry or a way out through a dialog: its first callback asks for the current password
 * again, its second returns to the last domain. The power button counts as a retry, not as a
 * cancel.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStateIncorrectPassword.h"

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

void AppStateIncorrectPassword::OnEnter()
{
    if (!screen_) {
        return;
    }
    dialog_ = screen_->ShowIncorrectPasswordDialog(
        sigc::track_obj([this](const std::string&) { GetDomain().ChangeToStateEnterCurrentPassword(); }, *this),
        sigc::track_obj([this](const std::string&) { GetDomain().ReturnToLastDomain(); }, *this));
}

void AppStateIncorrectPassword::OnPowerButtonPressed()
{
    GetDomain().ChangeToStateEnterCurrentPassword();
}

}  // namespace korvan::core
