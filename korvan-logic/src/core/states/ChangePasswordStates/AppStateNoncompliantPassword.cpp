/*
 * Reports through a dialog that the new password was refused. The first callback goes back to the
 * entry state, with the current password still at hand so that it need not be typed again; the
 * second leaves for the menu.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStateNoncompliantPassword.h"

#include <sodium.h>

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

AppStateNoncompliantPassword::AppStateNoncompliantPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                 const std::string& currentPassword) :
    AppStateOf(std::move(components), domain),
    currentPassword_(currentPassword)
{
}

AppStateNoncompliantPassword::~AppStateNoncompliantPassword()
{
    // std::string frees its buffer without clearing it, so the plain text is overwritten first.
    sodium_memzero(currentPassword_.data(), currentPassword_.size());
}

void AppStateNoncompliantPassword::OnEnter()
{
    if (!screen_) {
        return;
    }
    dialog_ = screen_->ShowNoncompliantPasswordDialog(
        sigc::track_obj([this](const std::string&) { GetDomain().ChangeToStateNewPassword(currentPassword_); }, *this),
        sigc::track_obj([this](const std::string&) { domain_->ChangeToDomainMenuScreen(); }, *this));
}

}  // namespace korvan::core
