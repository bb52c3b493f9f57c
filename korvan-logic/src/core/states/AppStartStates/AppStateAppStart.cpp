#include "korvan-logic/core/states/AppStartStates/AppStateAppStart.h"

#include "kesto-power/IPowerManager.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainAppStart.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {
namespace {

// "OperatorAccess" 0: operators sample without logging in.
int ReadOperatorAccess(const std::shared_ptr<Settings>& settings)
{
    if (!settings || !settings->GetSettingsRepository()) {
        return 0;
    }
    return settings->GetSettingsRepository()->GetSettings().GetValue<int>("OperatorAccess");
}

}  // namespace

void AppStateAppStart::OnEnter()
{
    const auto userManager = components_->GetUserManager();
    const auto loginService = components_->GetLoginService();
    const bool userless =
        !userManager || userManager->GetUserManagementMode() == user::UserManagementMode::kUserless;
    const user::SessionId session = loginService ? loginService->GetSessionId() : 0;
    const bool operatorLoggedIn =
        userManager && userManager->IsUserOfType(session, {kesto::UserType::kOperator, kesto::UserType::kServiceEngineer});
    const int operatorAccess = ReadOperatorAccess(components_->GetSettings());

    const auto powerManager = components_->GetPowerManager();
    if (powerManager && !powerManager->IsPowerEnableHigh()) {
        LOG(INFO) << "Power enable is low: powering off";
        GetDomain().ChangeToDomainPowerOff();
        return;
    }
    if (operatorLoggedIn || userless || operatorAccess == 0) {
        GetDomain().ChangeToDomainSamplingPrepare();
        return;
    }
    GetDomain().ChangeToDomainLogin();
}

}  // namespace korvan::core
