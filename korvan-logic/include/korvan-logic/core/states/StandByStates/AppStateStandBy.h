#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainStandBy;

// Stand-in until the stand-by states are built: shows the empty screen.
class AppStateStandBy : public AppState {
public:
    static constexpr const char* kName = "StandBy";

    AppStateStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
