#include "korvan-logic/core/AppState.h"

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppState::AppState(std::shared_ptr<AppComponents>&& components, StateDomain* domain, const std::string& name) :
    components_(std::move(components)),
    domain_(domain),
    configurations_(components_->GetConfigurations()),
    screen_(components_->GetScreen()),
    name_(name)
{
}

AppState::AppState() : domain_(nullptr) {}

void AppState::Bind(std::shared_ptr<AppComponents>&& components, StateDomain* domain, const std::string& name)
{
    components_ = std::move(components);
    domain_ = domain;
    configurations_ = components_->GetConfigurations();
    screen_ = components_->GetScreen();
    name_ = name;
}

AppState::~AppState() = default;

void AppState::OnPause() {}

void AppState::OnReEnter()
{
    LOG(WARNING) << "Reentering a state which does not expect a subroutine";
    OnEnter();
}

void AppState::OnExit() {}

bool AppState::AllowsStatusBarUpdate() const
{
    return true;
}

bool AppState::IsSimpleHeadInUse() const
{
    return false;
}

void AppState::OnInactivityTimeout()
{
    domain_->ChangeToDomainStandBy();
}

void AppState::OnHeadError(const gas::Exception& exception)
{
    domain_->ChangeToDomainHeadError(exception);
}

void AppState::OnError(kesto::ErrorCode code)
{
    domain_->ChangeToDomainError(code);
}

void AppState::HideConfirmButton() {}

kesto::ErrorCode AppState::GetErrorCode() const
{
    return kesto::kNoError;
}

void AppState::OnUsbTypeCEvent()
{
    if (const auto powerManager = components_->GetPowerManager()) {
        powerManager->UpdatePowerInputConfiguration();
    }
}

void AppState::OnExternalMemoryPlugged()
{
    domain_->ChangeToDomainDumpDialog();
}

void AppState::OnExternalMemoryRemoved() {}

kesto::ErrorCode AppState::OnWebSetNewPassword(user::SessionId, const std::string&, const std::string&)
{
    return kSetNewPasswordNotAllowed;
}

kesto::ErrorCode AppState::OnWebOpenSession(user::SessionId* session, const kesto::Binary&)
{
    if (session != nullptr) {
        *session = 0;
    }
    return kOpenSessionNotAllowed;
}

int AppState::GetLoginReadyState() const
{
    return 0;
}

int AppState::GetLogoutReadyState() const
{
    return 0;
}

kesto::ErrorCode AppState::OnWebOpenSessionWithUsername(user::SessionId*, const std::string&)
{
    return kOpenSessionNotAllowed;
}

kesto::ErrorCode AppState::OnWebLogIn(user::SessionId, const std::string&)
{
    return kOpenSessionNotAllowed;
}

kesto::ErrorCode AppState::OnWebLogOut(user::SessionId)
{
    return kLogoutNotAllowed;
}

bool AppState::OnWebStartFlowCalibration(int, bool, const std::vector<std::shared_ptr<gas::CalibrationPoint>>&)
{
    return false;
}

bool AppState::OnWebStartTimeCalibration(int, const std::string&)
{
    return false;
}

bool AppState::OnWebUnseal()
{
    return false;
}

void AppState::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

void AppState::OnWebConfirmDialog() {}

std::optional<int> AppState::GetCalibrationType() const
{
    return std::nullopt;
}

std::optional<std::string> AppState::TryTransitionTo(const std::string& domainName)
{
    LOG(ERROR) << "Web tried to change the domain to " << domainName << " from " << name_ << " in "
               << domain_->GetName();
    return "It is not possible to change to " + domainName + " from " + name_ + " in " + domain_->GetName();
}

void AppState::AddUserInfoToScreenVariables(std::map<std::string, std::string>& variables)
{
    std::optional<std::pair<std::string, std::string>> names;
    const auto loginService = components_->GetLoginService();
    const auto userManager = components_->GetUserManager();
    if (loginService && userManager) {
        names = userManager->GetFullName(loginService->GetSessionId());
    }
    if (!names) {
        variables["username"] = "";
        variables["firstname"] = "";
        variables["lastname"] = "";
        return;
    }
    const auto& [firstName, lastName] = *names;
    if (!firstName.empty() && !lastName.empty()) {
        variables["username"] = firstName + " " + lastName;
    } else {
        variables["username"] = firstName.empty() ? lastName : firstName;
    }
    variables["firstname"] = firstName;
    variables["lastname"] = lastName;
}

bool AppState::IsDomainPaused() const
{
    return domain_ != nullptr && domain_->IsPaused();
}

std::shared_ptr<DisplayManager> AppState::Display() const
{
    const auto devices = components_->GetDeviceManager();
    return devices ? devices->GetDisplayManager() : nullptr;
}

void AppState::SwitchHeadOff(std::function<void(SimpleHeadPowerStateId)> reached)
{
    const auto head = components_->GetSimpleHeadController();
    if (const auto power = head ? head->GetSimpleHeadPower() : nullptr) {
        // The power object may answer after this state has gone.
        power->TurnOff(sigc::track_obj([reached](SimpleHeadPowerStateId state) { reached(state); }, *this));
    } else {
        reached(SimpleHeadPowerStateId::TurnedOff);
    }
}

void AppState::ShowEmptyScreen()
{
    if (screen_) {
        screen_->ShowEmptyScreen();
    }
}

}  // namespace korvan::core
