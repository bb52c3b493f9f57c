#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainPowerOff;

// Stand-in until the power-off states are built: shows the empty screen.
class AppStateEnterPowerDown : public AppState {
public:
    static constexpr const char* kName = "EnterPowerDown";

    AppStateEnterPowerDown(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain,
                           bool batteryProtection);
    void OnEnter() override;
    bool IsBatteryProtection() const { return batteryProtection_; }

private:
    bool batteryProtection_;
};

}  // namespace korvan::core
