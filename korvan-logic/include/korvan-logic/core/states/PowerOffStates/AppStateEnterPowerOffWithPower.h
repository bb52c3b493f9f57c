#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"

namespace kesto {
class IIdleTask;
class ITimerTask;
class LedStatusToken;
}  // namespace kesto

namespace korvan::core {

class StateDomainPowerOff;

// Off with external power: display and panel off, the power-state machine in
// its off-with-power state; the power button wakes the instrument, losing the
// external power switches the board off.
class AppStateEnterPowerOffWithPower : public AppState {
public:
    static constexpr const char* kName = "PowerOffWithPower";
    static constexpr int kUsbCounterMax = 10;

    AppStateEnterPowerOffWithPower(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain);
    ~AppStateEnterPowerOffWithPower() override;

    void OnEnter() override;
    void OnExit() override;
    void OnHeadError(const gas::Exception& exception) override;
    void OnError(kesto::ErrorCode code) override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;

    bool OnTick();
    bool SwitchOffDisplay();

private:
    void WakeUp();

    StateDomainPowerOff* powerDomain_;
    std::unique_ptr<kesto::IIdleTask> switchOffTask_;
    std::unique_ptr<kesto::ITimerTask> tickTask_;
    int usbCounter_ = kUsbCounterMax;
    bool powerEnableWasHigh_;
    std::shared_ptr<kesto::LedStatusToken> ledToken_;
};

}  // namespace korvan::core
