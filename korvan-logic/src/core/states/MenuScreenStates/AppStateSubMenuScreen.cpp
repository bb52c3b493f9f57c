/*
 * Drives the second menu page, with the instrument information, the password change, the leak test
 * and the flush mode. Entry works out which layers the present user sees and passes them with the
 * callbacks to the screen in one call. Moves inside the menu go through the menu domain, while the
 * other functions change the domain.
 */
#include "korvan-logic/core/states/MenuScreenStates/AppStateSubMenuScreen.h"

#include <map>
#include <utility>

#include "MenuAccess.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"
#include "korvan-logic/core/states/MenuScreenStates/AppStateMenuScreen.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

AppStateSubMenuScreen::AppStateSubMenuScreen(std::shared_ptr<AppComponents> components,
                                             StateDomainMenuScreen* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLogoutAllowed(components),
    AppStateLoginAllowed(components),
    AppStateCalibrationAllowed(components),
    menuDomain_(domain),
    menuScreen_(components->GetSvgScreenRepository() ? components->GetSvgScreenRepository()->GetScreen(kName)
                                                     : nullptr)
{
}

void AppStateSubMenuScreen::OnEnter()
{
    InitScreen();
}

void AppStateSubMenuScreen::InitScreen()
{
    // The session is read when the button is touched, not when the menu is drawn, so the password
    // change gets the login of that moment. Without a login service it gets 0.
    auto changePassword = [this]() {
        domain_->ChangeToDomainChangePassword(loginService_ ? loginService_->GetSessionId() : 0);
    };
    const std::map<std::string, local_ui::SvgScreenHandler::KeySlot> callbacks{
        {"Instrument Info",
         TrackedKey(*this, [this] { menuDomain_->ChangeToStateInstrumentInfo(); })},
        // Bound through the state, so a touch after its end does nothing.
        {"Change Password", TrackedKey(*this, changePassword)},
        {"Leak Test", TrackedKey(*this, [this] { domain_->ChangeToDomainLeakTest(); })},
        {"Switch to Menu", TrackedKey(*this, [this] { menuDomain_->ChangeToStateMenuScreen(); })},
        {"Flush Mode", TrackedKey(*this, [this] { domain_->ChangeToDomainFlushMode(); })},
    };
    // The password entry stays hidden unless user management is enabled, somebody is logged in,
    // and the session the login service names is a local or a token user. In userless mode, for
    // example, the first test fails and the sessions are not looked at.
    bool password = false;
    if (userManager_ && userManager_->GetUserManagementMode() == user::UserManagementMode::kUserManagementEnabled &&
        userManager_->IsAnyUserLoggedIn()) {
        const user::SessionId session = loginService_ ? loginService_->GetSessionId() : 0;
        password = userManager_->IsLocalUser(session) || userManager_->IsTokenUser(session);
    }
    const std::map<std::string, bool> layers{
        {"$[Password]", password},
        {"$[Service]", AreServiceEntriesAllowed(*components_)},
    };
    // Layers and callbacks are built even without a screen; then they are simply not used.
    if (menuScreen_) {
        menuScreen_->ShowWithVisibilityAndCallbacks(layers, callbacks);
    }
}

void AppStateSubMenuScreen::OnPowerButtonPressed()
{
    // Counterpart of the main menu's power button, which opens this page.
    menuDomain_->ChangeToStateMenuScreen();
}

std::optional<std::string> AppStateSubMenuScreen::TryTransitionTo(const std::string& domainName)
{
    return TransitionFromMenuDomain(*domain_, GetName(), domainName);
}

}  // namespace korvan::core
