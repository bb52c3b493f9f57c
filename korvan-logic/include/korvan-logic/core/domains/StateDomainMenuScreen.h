/*
 * Groups three screens in one regular domain, so that moving between the menu, the sub-menu and
 * the instrument information changes the state but not the domain.
 */
#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// The menu, its sub-menu and the instrument information.
class StateDomainMenuScreen : public StateDomainRegular {
public:
    static constexpr const char* kName = "MenuScreen";

    StateDomainMenuScreen(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateMenuScreen();
    void ChangeToStateSubMenuScreen();
    void ChangeToStateInstrumentInfo();
};

}  // namespace korvan::core
