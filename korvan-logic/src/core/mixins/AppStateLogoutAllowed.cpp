#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/user/LoginService.h"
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

// Only the session of the user logged in at the instrument, or a logged-in
// administrator of either kind (users or system), may end that login; any other session may end only itself.
kesto::ErrorCode AppStateLogoutAllowed::OnWebLogOut(user::SessionId session)
{
    if (!logoutUserManager_ || !logoutLoginService_) {
        return AppState::OnWebLogOut(session);
    }
    const user::SessionId instrumentSession = logoutLoginService_->GetSessionId();
    if (instrumentSession == 0) {
        return kesto::kNoError;
    }
    const bool requesterLoggedIn = session != 0 && logoutUserManager_->IsLoggedIn(session);
    if (session != instrumentSession) {
        if (!requesterLoggedIn) {
            LOG(WARNING) << "Web logout refused: the requesting session is not logged in";
            return kUserNotAllowed;
        }
        if (!logoutUserManager_->IsUserOfType(session, {kesto::UserType::kUserAdmin, kesto::UserType::kSysAdmin})) {
            // Ends the requester's own login; the instrument's user stays.
            return logoutUserManager_->LogOut(session);
        }
    }
    const kesto::ErrorCode code = logoutUserManager_->LogOut(instrumentSession);
    if (code != kesto::kNoError) {
        return code;
    }
    domain_->ChangeToDomainStartupWarnings();
    return kesto::kNoError;
}

}  // namespace korvan::core
