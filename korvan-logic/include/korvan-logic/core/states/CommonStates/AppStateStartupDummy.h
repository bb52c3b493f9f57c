#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

// Placeholder that every domain holds until it is entered; its entry does nothing.
class AppStateStartupDummy : public AppState {
public:
    static constexpr const char* kName = "StartupDummy";

    AppStateStartupDummy(std::shared_ptr<AppComponents> components, StateDomain* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
