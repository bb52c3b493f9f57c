#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateLogoutAllowed::AppStateLogoutAllowed(const std::shared_ptr<AppComponents>& components) :
    logoutUserManager_(components->GetUserManager()),
    logoutLoginService_(components->GetLoginService())
{
}

// Not delegating: the virtual base's components may only be read once this
// object's own construction has begun, in the member initialisers.
AppStateLogoutAllowed::AppStateLogoutAllowed() :
    AppState(),
    logoutUserManager_(components_->GetUserManager()),
    logoutLoginService_(components_->GetLoginService())
{
}

AppStateLogoutAllowed::~AppStateLogoutAllowed() = default;

int AppStateLogoutAllowed::GetLogoutReadyState() const
{
    return logoutUserManager_ ? logoutUserManager_->GetLogoutAvailability() : 0;
}

// A web logout ends the caller's own login and nothing else: the instrument's
// when the caller holds it (the instrument then starts over), else the
// caller's session alone, and whoever is logged in at the instrument stays,
// whatever rights the caller has.
kesto::ErrorCode AppStateLogoutAllowed::OnWebLogOut(user::SessionId session)
{
    if (!logoutUserManager_ || !logoutLoginService_) {
        return AppState::OnWebLogOut(session);
    }
    const user::SessionId instrumentSession = logoutLoginService_->GetSessionId();
    const bool holdsInstrument = session != 0 && session == instrumentSession;
    // The userless session stands for every browser: none of them ends it.
    if (!holdsInstrument && (session == user::UserlessSessionId || !logoutUserManager_->IsLoggedIn(session))) {
        if (instrumentSession == 0 || session == user::UserlessSessionId) {
            return kesto::kNoError;
        }
        LOG(WARNING) << "Web logout refused: the requesting session is not logged in";
        return kUserNotAllowed;
    }
    const kesto::ErrorCode code = logoutUserManager_->LogOut(session);
    if (code != kesto::kNoError || !holdsInstrument) {
        return code;
    }
    domain_->ChangeToDomainStartupWarnings();
    return kesto::kNoError;
}

}  // namespace korvan::core
