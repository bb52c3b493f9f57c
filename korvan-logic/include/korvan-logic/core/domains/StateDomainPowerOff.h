#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Power-off: charging while a power source is attached, else powering down.
class StateDomainPowerOff : public StateDomainRegular {
public:
    static constexpr const char* kName = "PowerOff";

    // batteryProtection: 1 when the battery is drained, 0 when a state asks.
    StateDomainPowerOff(std::shared_ptr<AppComponents> components, AppController* controller, int batteryProtection);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateEnterPowerDown();
    void ChangeToStateEnterPowerOffWithPower();
    void ChangeToStateCharging();

private:
    int batteryProtection_;
};

}  // namespace korvan::core
