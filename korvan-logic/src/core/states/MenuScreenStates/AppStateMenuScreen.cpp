/*
 * Drives the main menu: each button leads to another domain, to the submenu, or to a dialog laid
 * over the menu. On entry the layers are chosen from the access rules and handed to the screen
 * together with the callbacks. Logout and power off may open an overlay, which the state holds
 * until BackToMenu drops it. The helper for leaving the menu domain is shared with the other menu
 * states.
 */
#include "korvan-logic/core/states/MenuScreenStates/AppStateMenuScreen.h"

#include <map>
#include <set>
#include <utility>

#include <easylogging++.h>

#include "MenuAccess.h"
#include "kesto-utils/Enums.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core {

namespace {

// Gives null when there is no repository, which lets the constructor fill its screen pointer in
// one expression; users of the pointer test it.
std::shared_ptr<local_ui::SvgScreenHandler> MenuScreenOf(const AppComponents& components, const std::string& name)
{
    const auto repository = components.GetSvgScreenRepository();
    return repository ? repository->GetScreen(name) : nullptr;
}

}  // namespace

// An empty result means success. The domain itself picks the target, and domainName serves only
// the messages: a failed change to "LeakTest" returns "It is not possible to change to LeakTest
// from InstrumentInfo in MenuScreen".
std::optional<std::string> TransitionFromMenuDomain(StateDomain& domain, const std::string& stateName,
                                                    const std::string& domainName)
{
    if (domain.TransitionToRequestedOrDefaultDomain()) {
        return std::nullopt;
    }
    LOG(ERROR) << "Change the domain to " << domainName << " from " << stateName << " in " << domain.GetName()
               << "failed";
    return "It is not possible to change to " + domainName + " from " + stateName + " in " + domain.GetName();
}

AppStateMenuScreen::AppStateMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLogoutAllowed(components),
    AppStateLoginAllowed(components),
    AppStateCalibrationAllowed(components),
    menuDomain_(domain),
    menuScreen_(MenuScreenOf(*components, "MenuScreen"))
{
}

void AppStateMenuScreen::OnEnter()
{
    InitScreen();
}

void AppStateMenuScreen::InitScreen()
{
    // The callbacks are the same for every user; what differs between users is only the visibility
    // of the layers below.
    const std::map<std::string, local_ui::SvgScreenHandler::KeySlot> callbacks{
        {"Clean Mode", TrackedKey(*this, [this] { domain_->ChangeToDomainCleaningMode(); })},
        {"Stand-By", TrackedKey(*this, [this] { domain_->ChangeToDomainStandBy(); })},
        {"Logout", TrackedKey(*this, [this] { Logout(); })},
        {"Power Off", TrackedKey(*this, [this] { ShowShutDownDialog(); })},
        {"Switch to Submenu", TrackedKey(*this, [this] { menuDomain_->ChangeToStateSubMenuScreen(); })},
        {"Start Sampling", TrackedKey(*this, [this] { domain_->ChangeToDomainAppStart(); })},
    };
    // Only a refusal hides the button. With nobody logged in and OperatorAccess at 1, RunAccessOf
    // gives kLoginFirst, so the button stays and the login can follow the touch.
    const bool samplingAllowed = RunAccessOf(*components_) != RunAccess::kRefused;
    const std::map<std::string, bool> layers{
        {"$[SamplingAllowed]", samplingAllowed},
        // An administrator's menu says why its first slot has no button.
        {"$[NoSampling]", !samplingAllowed},
        {"$[Service]", AreServiceEntriesAllowed(*components_)},
    };
    if (menuScreen_) {
        menuScreen_->ShowWithVisibilityAndCallbacks(layers, callbacks);
    }
}

void AppStateMenuScreen::OnPowerButtonPressed()
{
    // The submenu's power button leads back here, so repeated presses switch between the two
    // menus.
    menuDomain_->ChangeToStateSubMenuScreen();
}

std::optional<std::string> AppStateMenuScreen::TryTransitionTo(const std::string& domainName)
{
    return TransitionFromMenuDomain(*domain_, GetName(), domainName);
}

void AppStateMenuScreen::Logout()
{
    if (!userManager_ || !loginService_) {
        return;
    }
    // The login the status bar names ends here, also a browser's: a browser
    // that never logs out would otherwise keep every other login away until
    // the instrument is switched off.
    const user::SessionId session = loginService_->GetSessionId();
    // Session 0 stands for no login. The second test catches an id the login service still holds
    // though the user manager no longer counts it as logged in.
    if (session == 0 || !userManager_->IsLoggedIn(session)) {
        LOG(INFO) << "Logout ignored: nobody is logged in";
        // Told on the screen, else the button would seem not to work; OK
        // returns to the menu.
        if (screen_) {
            overlay_ = screen_->ShowNoUserLoggedInScreen(TrackedKey(*this, [this] { BackToMenu(); }));
        }
        return;
    }
    // Nothing here changes the state or domain after a logout, and a refusal is only logged, with
    // the menu left as it was.
    const kesto::ErrorCode result = userManager_->LogOut(session);
    if (result != kesto::kNoError) {
        LOG(INFO) << "Logout refused: " << static_cast<int>(result);
    }
}

void AppStateMenuScreen::ShowShutDownDialog()
{
    if (!screen_) {
        return;
    }
    // The first callback confirms, the second returns to the menu. Nothing is switched off before
    // the confirmation, and without a screen to ask on, the request is dropped.
    overlay_ = screen_->ShowShutDownDialog(TrackedKey(*this, [this] { ConfirmShutDown(); }),
                                                  TrackedKey(*this, [this] { BackToMenu(); }));
}

void AppStateMenuScreen::ConfirmShutDown()
{
    domain_->ChangeToDomainPowerOff();
}

void AppStateMenuScreen::BackToMenu()
{
    // The overlay is released before the menu is drawn again. Show alone is enough here, as layers
    // and callbacks were handed over on entry.
    overlay_.reset();
    if (menuScreen_) {
        menuScreen_->Show();
    }
}

}  // namespace korvan::core
