/*
 * Declares a menu state that combines the log-out, log-in and calibration mixins and overrides the
 * hooks for entry, screen, power button and domain requests. It acts on the domain given to its
 * constructor.
 */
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

// The sub-menu: instrument information, password change, leak test, flush mode.
class AppStateSubMenuScreen : public AppStateLogoutAllowed,
                              public AppStateLoginAllowed,
                              public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "SubMenuScreen";

    AppStateSubMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain);

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;
    void InitScreen() override;

private:
    // Not released here, so the domain must outlive the state.
    StateDomainMenuScreen* menuDomain_;
    // A shared_ptr takes its deleter when it is given the handler, so the forward declaration is
    // enough and no out-of-line destructor is needed.
    std::shared_ptr<local_ui::SvgScreenHandler> menuScreen_;
};

}  // namespace korvan::core
