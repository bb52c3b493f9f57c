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
// and the way to the sub-menu. Any log-out while it is shown (here, through the
// web, or a change of the user-management mode) leads back to the start-up.
class AppStateMenuScreen : public AppStateLogoutAllowed, public AppStateLoginAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "MenuScreen";

    AppStateMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain);
    ~AppStateMenuScreen() override;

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
    std::optional<std::uint64_t> logoutConnection_;
    // The instrument's login ended while a domain over the menu was shown:
    // that domain says why first, the menu leaves when it is back.
    bool loginEndedWhilePaused_ = false;
};

// Shared by the menus and the information screen: hands the web's request to
// the domain and words the refusal.
std::optional<std::string> TransitionFromMenuDomain(StateDomain& domain, const std::string& stateName,
                                                    const std::string& domainName);

}  // namespace korvan::core
