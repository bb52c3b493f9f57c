/*
 * Reads a new password from the keyboard and judges it before it goes further. The text is first
 * compared with the current password, then checked against the policy values read once at
 * construction; a pass leads to the confirm state, a refusal to the noncompliant state. The
 * current password travels along to both, and the copy held here is wiped when the state is
 * destroyed.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStateNewPassword.h"

#include <libintl.h>
#include <sodium.h>

#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/PasswordRules.h"

namespace korvan::core {

// The components are copied into the base, not moved, because the body still reads the settings
// through them.
AppStateNewPassword::AppStateNewPassword(std::shared_ptr<AppComponents> components,
                                         StateDomainChangePassword* domain, const std::string& currentPassword) :
    AppStateOf(components, domain),
    currentPassword_(currentPassword)
{
    const auto settings = components->GetSettings();
    if (settings && settings->GetSettingsRepository()) {
        auto& values = settings->GetSettingsRepository()->GetSettings();
        policyLevel_ = values.GetValue<int>("OperatorPasswordPolicy");
        preventCommonPasswords_ = values.GetValue<bool>("PreventCommonPasswords");
    }
}

AppStateNewPassword::~AppStateNewPassword()
{
    sodium_memzero(currentPassword_.data(), currentPassword_.size());
}

void AppStateNewPassword::OnEnter()
{
    StartKeyboardInput();
    ShowPasswordInput(std::nullopt, std::string(gettext("NEW PASSWORD")));
}

void AppStateNewPassword::OnExit()
{
    StopKeyboardInput();
}

bool AppStateNewPassword::IsAccepted(const std::string& password) const
{
    // The level is a plain int from the settings; one outside the enum's range refuses each
    // password instead of being cast.
    if (policyLevel_ < static_cast<int>(PasswordPolicy::kNone) || policyLevel_ > static_cast<int>(PasswordPolicy::kSecure)) {
        return false;
    }
    return user::MatchesPasswordPolicy(password, static_cast<PasswordPolicy>(policyLevel_), preventCommonPasswords_);
}

void AppStateNewPassword::OnKeyboardInputComplete(const std::string& text)
{
    // sodium_memcmp compares equal lengths in constant time, so the sizes are matched first. Two
    // empty strings count as equal and are refused too.
    if (text.size() == currentPassword_.size() && sodium_memcmp(text.data(), currentPassword_.data(), text.size()) == 0) {
        LOG(ERROR) << "New password cannot be same as old password";
        GetDomain().ChangeToStateNoncompliantPassword(currentPassword_);
        return;
    }
    if (IsAccepted(text)) {
        GetDomain().ChangeToStateConfirmNewPassword(currentPassword_, text);
    } else {
        GetDomain().ChangeToStateNoncompliantPassword(currentPassword_);
    }
}

void AppStateNewPassword::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
