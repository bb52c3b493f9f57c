#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainMenuScreen;

// The operator's main menu: sampling, cleaning, stand-by, log-out, power-off
// and the way to the sub-menu. The end of its login (here, through the web, by
// a change of the user's record or of the user-management mode) leads back to
// the start-up, as the controller leaves every screen of an ended login.
class AppStateMenuScreen : public AppStateLogoutAllowed, public AppStateLoginAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "MenuScreen";

    AppStateMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain);

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;
    void InitScreen() override;

private:
    void Logout();
    void ShowShutDownDialog();
    void ConfirmShutDown();
    // Leaves the shut-down dialog or the log-out notice for the menu.
    void BackToMenu();

    StateDomainMenuScreen* menuDomain_;
    std::shared_ptr<local_ui::SvgScreenHandler> menuScreen_;
    // The shut-down dialog or the log-out notice shown over the menu.
    std::shared_ptr<local_ui::SvgScreenHandler> overlay_;
};

// Shared by the menus and the information screen: hands the web's request to
// the domain and words the refusal.
std::optional<std::string> TransitionFromMenuDomain(StateDomain& domain, const std::string& stateName,
                                                    const std::string& domainName);

}  // namespace korvan::core
