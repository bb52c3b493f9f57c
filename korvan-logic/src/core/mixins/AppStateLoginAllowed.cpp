/*
 * Lets a state accept logins that come in over the web. Opening a session and logging in to it are
 * separate calls that go to the user manager; a login that succeeds sends the domain to the menu,
 * and a missing user manager hands the call to the AppState default instead. The state can also
 * show a notice that somebody is logged in already, which a one-shot timer replaces with the
 * state's own screen.
 */
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

// Reads the services from the argument, which must not be null, because the virtual base is built
// by the most derived class and not by this one.
AppStateLoginAllowed::AppStateLoginAllowed(const std::shared_ptr<AppComponents>& components) :
    settings_(components->GetSettings()),
    loginService_(components->GetLoginService()),
    userManager_(components->GetUserManager()),
    audittrailWriter_(components->GetAudittrailWriter()),
    infoTimer_([this](std::chrono::nanoseconds) { OnInfoTimer(); }, components->GetMainloop())
{
}

// Not delegating: the virtual base's components may only be read once this
// object's own construction has begun, in the member initialisers.
AppStateLoginAllowed::AppStateLoginAllowed() :
    AppState(),
    settings_(components_->GetSettings()),
    loginService_(components_->GetLoginService()),
    userManager_(components_->GetUserManager()),
    audittrailWriter_(components_->GetAudittrailWriter()),
    infoTimer_([this](std::chrono::nanoseconds) { OnInfoTimer(); }, components_->GetMainloop())
{
}

void AppStateLoginAllowed::OnInfoTimer()
{
    // A resumed state draws its own screen anyway.
    if (!IsDomainPaused()) {
        InitScreen();
    }
}

AppStateLoginAllowed::~AppStateLoginAllowed() = default;

// A notice still in view must not redraw this state's screen once another state is shown, so a
// derived class with its own OnExit has to call this one.
void AppStateLoginAllowed::OnExit()
{
    infoTimer_.Stop();
}

int AppStateLoginAllowed::GetLoginReadyState() const
{
    return userManager_ ? userManager_->GetLoginAvailability() : 0;
}

kesto::ErrorCode AppStateLoginAllowed::OnWebOpenSession(user::SessionId* session, const kesto::Binary& token)
{
    if (!userManager_) {
        return AppState::OnWebOpenSession(session, token);
    }
    return userManager_->OpenLoginSessionWithToken(session, token);
}

kesto::ErrorCode AppStateLoginAllowed::OnWebOpenSessionWithUsername(user::SessionId* session,
                                                                    const std::string& userName)
{
    if (!userManager_) {
        return AppState::OnWebOpenSessionWithUsername(session, userName);
    }
    return userManager_->OpenLoginSession(session, userName);
}

kesto::ErrorCode AppStateLoginAllowed::OnWebLogIn(user::SessionId session, const std::string& password)
{
    if (!userManager_ || !loginService_) {
        return AppState::OnWebLogIn(session, password);
    }
    // One login at a time: the instrument's session is looked at before the password, so even a
    // correct one is refused while somebody is logged in.
    if (loginService_->GetSessionId() != 0) {
        return kLoginNotAllowed;
    }
    const kesto::ErrorCode code = userManager_->LogIn(session, password);
    if (code != kesto::kNoError) {
        return code;
    }
    OnWebLoggedIn();
    return kesto::kNoError;
}

void AppStateLoginAllowed::ShowUserAlreadyLoggedInInfo()
{
    infoTimer_.StartSingleShot(kInfoDuration);
    if (screen_) {
        screen_->ShowUserAlreadyLoggedInScreen();
    }
}

void AppStateLoginAllowed::OnWebLoggedIn()
{
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
