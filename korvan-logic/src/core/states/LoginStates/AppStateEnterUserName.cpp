#include "korvan-logic/core/states/LoginStates/AppStateEnterUserName.h"

#include <libintl.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/domains/StateDomainLogin.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

void AppStateEnterUserName::OnEnter()
{
    StartKeyboardInput();
    InitScreen();
}

void AppStateEnterUserName::OnExit()
{
    asking_.reset();
    StopKeyboardInput();
    AppStateLoginAllowed::OnExit();
}

void AppStateEnterUserName::InitScreen()
{
    // The field opens empty: whoever comes here next may be another person,
    // or the one whose name was just refused, and a name typed or scanned
    // into a field that holds another would be added to it. A redraw keeps
    // what is being typed.
    ShowTextInput(std::nullopt, std::string(gettext("USERNAME")));
}

void AppStateEnterUserName::OnKeyboardInputComplete(const std::string& name)
{
    if (!userManager_) {
        LOG(ERROR) << "No user manager: nobody can log in";
        return;
    }
    if (asking_) {
        return;  // the last name is still being looked up
    }
    asking_ = std::make_shared<int>(0);
    userManager_->OpenLoginSessionWithUsernameAsync(name, asking_,
                                                    [this](kesto::ErrorCode code, user::SessionId session) {
                                                        asking_.reset();
                                                        OnUserLookedUp(code, session);
                                                    });
}

void AppStateEnterUserName::OnUserLookedUp(kesto::ErrorCode code, user::SessionId session)
{
    if (code == kesto::kNoError) {
        GetDomain().ChangeToStateEnterPassword(session);
        return;
    }
    LOG(WARNING) << "User is blocked. Error: " << static_cast<int>(code);
    GetDomain().ChangeToStateBlockedUser(code);
}

}  // namespace korvan::core
