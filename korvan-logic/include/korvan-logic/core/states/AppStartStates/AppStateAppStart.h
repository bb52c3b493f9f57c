#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainAppStart;

// Stand-in until the application start states are built: shows the empty screen.
class AppStateAppStart : public AppState {
public:
    static constexpr const char* kName = "AppStart";

    AppStateAppStart(std::shared_ptr<AppComponents> components, StateDomainAppStart* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
