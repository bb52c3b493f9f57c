#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"

namespace korvan::core {

class StateDomainMenuScreen;

// Stand-in until the menu states are built: shows the empty screen.
class AppStateInstrumentInfo : public AppStateLoginAllowed, public AppStateLogoutAllowed {
public:
    static constexpr const char* kName = "InstrumentInfo";

    AppStateInstrumentInfo(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain);
    void OnEnter() override;
    void InitScreen() override;
};

}  // namespace korvan::core
