/*
 * Decides from the login and the settings what the menus offer. Both functions ask in the same
 * order: user management first, then the type of the logged-in user, then the OperatorAccess
 * setting. They read everything anew on each call and store nothing, so an answer holds only for
 * the moment it was given.
 */
#include "MenuAccess.h"

#include <set>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Enums.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

bool AreServiceEntriesAllowed(const AppComponents& components)
{
    const auto userManager = components.GetUserManager();
    if (!userManager || userManager->GetUserManagementMode() == user::UserManagementMode::kUserless) {
        return true;
    }
    const auto loginService = components.GetLoginService();
    const user::SessionId session = loginService ? loginService->GetSessionId() : 0;
    if (session != 0 && userManager->IsLoggedIn(session) &&
        userManager->IsUserOfType(session, std::set<kesto::UserType>{kesto::UserType::kOperator,
                                                                     kesto::UserType::kServiceEngineer})) {
        return true;
    }
    // Reached with nobody logged in, and also by a logged-in user of another type. Missing
    // settings refuse here, while RunAccessOf takes them as no login needed.
    const auto settings = components.GetSettings();
    if (!settings) {
        return false;
    }
    return settings->GetSettingsRepository()->GetSettings().GetValue<int>("OperatorAccess") == 0;
}

RunAccess RunAccessOf(const AppComponents& components)
{
    const auto userManager = components.GetUserManager();
    if (!userManager || userManager->GetUserManagementMode() == user::UserManagementMode::kUserless) {
        return RunAccess::kAllowed;
    }
    const auto loginService = components.GetLoginService();
    const user::SessionId session = loginService ? loginService->GetSessionId() : 0;
    // For a logged-in user the type alone decides and OperatorAccess is not read, so an
    // administrator is refused whatever its value.
    if (session != 0 && userManager->IsLoggedIn(session)) {
        return userManager->IsUserOfType(session, std::set<kesto::UserType>{kesto::UserType::kOperator,
                                                                             kesto::UserType::kServiceEngineer})
                   ? RunAccess::kAllowed
                   : RunAccess::kRefused;
    }
    const auto settings = components.GetSettings();
    const bool operatorsLogIn = settings && settings->GetSettingsRepository() &&
                                settings->GetSettingsRepository()->GetSettings().GetValue<int>("OperatorAccess") != 0;
    // Nobody is logged in at this point: OperatorAccess 1 gives kLoginFirst, 0 gives kAllowed.
    return operatorsLogIn ? RunAccess::kLoginFirst : RunAccess::kAllowed;
}

}  // namespace korvan::core
