#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainSimpleHeadInitialization;

// Stand-in until the head initialisation states are built: shows the empty screen.
class AppStateSimpleHeadUpdate : public AppState {
public:
    static constexpr const char* kName = "SimpleHeadUpdate";

    AppStateSimpleHeadUpdate(std::shared_ptr<AppComponents> components, StateDomainSimpleHeadInitialization* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
