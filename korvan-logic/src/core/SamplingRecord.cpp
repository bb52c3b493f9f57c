#include "korvan-logic/core/SamplingRecord.h"

#include <string>

#include "kesto-settings/SettingsNode.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

SamplingSummary MakeSamplingRecord(const AppComponents& components, const WritableSamplingStatus& status)
{
    const auto loginService = components.GetLoginService();
    const auto userManager = components.GetUserManager();
    const user::SessionId session = loginService ? loginService->GetSessionId() : 0;
    kesto::UserName userName;
    std::string uniqueName;
    kesto::UserType userType = kesto::UserType::kUndefined;
    if (userManager) {
        userName = userManager->GetFullName(session).value_or(kesto::UserName());
        uniqueName = userManager->GetUniqueName(session).value_or(std::string());
        userType = userManager->GetUserType(session).value_or(kesto::UserType::kUndefined);
    }
    std::string timeZone;
    std::string label;
    const auto settings = components.GetSettings();
    if (settings && settings->GetSettingsRepository()) {
        timeZone = settings->GetSettingsRepository()->GetSettings().GetValue<std::string>("TimeZone");
        label = settings->GetInstrumentLabel();
    }
    const auto records = components.GetComponentsInfo();
    const std::string serialNumber = records ? records->GetHwSerialNumber() : std::string();
    return SamplingSummary(status, serialNumber, label, userName, uniqueName, timeZone, userType);
}

}  // namespace korvan::core
