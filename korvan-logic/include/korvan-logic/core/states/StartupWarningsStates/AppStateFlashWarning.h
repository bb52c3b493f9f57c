#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"

namespace korvan::core {

class StateDomainStartupWarnings;

// Stand-in until the start-up warning states are built: shows the empty screen.
class AppStateFlashWarning : public AppStateLoginAllowed, public AppStateLogoutAllowed {
public:
    static constexpr const char* kName = "FlashWarning";

    AppStateFlashWarning(std::shared_ptr<AppComponents> components, StateDomainStartupWarnings* domain);
    void OnEnter() override;
    void InitScreen() override;
};

}  // namespace korvan::core
