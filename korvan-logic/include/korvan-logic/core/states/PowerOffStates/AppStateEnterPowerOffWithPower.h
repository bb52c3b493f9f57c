#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainPowerOff;

// Stand-in until the power-off states are built: shows the empty screen.
class AppStateEnterPowerOffWithPower : public AppState {
public:
    static constexpr const char* kName = "EnterPowerOffWithPower";

    AppStateEnterPowerOffWithPower(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
