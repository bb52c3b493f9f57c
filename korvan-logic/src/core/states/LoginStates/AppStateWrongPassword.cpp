#include "korvan-logic/core/states/LoginStates/AppStateWrongPassword.h"

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/domains/StateDomainLogin.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

AppStateWrongPassword::AppStateWrongPassword(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                                             user::SessionId session) :
    AppStateOf(std::move(components), domain),
    session_(session)
{
}

void AppStateWrongPassword::OnEnter()
{
    if (!screen_) {
        return;
    }
    // Bound the other way round from the blocked-user dialog: the right-hand
    // "RETRY" starts over, the left-hand "CANCEL" retries the password.
    dialog_ = screen_->ShowIncorrectPasswordDialog(
        sigc::track_obj([this](const std::string&) { domain_->ChangeToDomainAppStart(); }, *this),
        sigc::track_obj([this](const std::string&) { GetDomain().ChangeToStateEnterPassword(session_); }, *this));
}

}  // namespace korvan::core
