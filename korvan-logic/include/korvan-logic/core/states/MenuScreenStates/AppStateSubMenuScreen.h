#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"

namespace korvan::core {

class StateDomainMenuScreen;

// Stand-in until the menu states are built: shows the empty screen.
class AppStateSubMenuScreen : public AppStateLoginAllowed, public AppStateLogoutAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "SubMenuScreen";

    AppStateSubMenuScreen(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain);
    void OnEnter() override;
    void InitScreen() override;
};

}  // namespace korvan::core
