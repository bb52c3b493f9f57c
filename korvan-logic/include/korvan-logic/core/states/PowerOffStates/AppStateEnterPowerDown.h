#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace kesto {
class ITimerTask;
}

namespace korvan::core {

class StateDomainPowerOff;

// Shows the shut-down notice, switches the head off, logs everybody out and
// then has the power manager switch the board off. A head that reports a
// failed switch-off stops an ordinary power-off on the error screen (-82001);
// a silent head, or a head failing while the battery is protected, has the
// board go off all the same, after a bounded wait.
class AppStateEnterPowerDown : public AppState {
public:
    static constexpr const char* kName = "PowerDown";
    static constexpr kesto::ErrorCode kHeadPowerFailed = static_cast<kesto::ErrorCode>(-82001);
    // Periods the head gets to confirm its switch-off before the board goes off
    // anyway: an instrument that cannot be switched off from its own display
    // only drains its battery.
    static constexpr int kHeadOffPeriods = 3;

    AppStateEnterPowerDown(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain,
                           bool batteryProtection);
    ~AppStateEnterPowerDown() override;

    void OnEnter() override;
    void OnHeadError(const gas::Exception& exception) override;
    void OnError(kesto::ErrorCode code) override;
    void OnPowerButtonPressed() override;
    bool IsBatteryProtection() const { return batteryProtection_; }

    bool EnterPowerDown();
    void OnSimpleHeadPowerStateChanged(SimpleHeadPowerStateId state);

private:
    void ShowPowerDownScreen();
    void PowerOffWithoutHead(const std::string& reason);

    bool batteryProtection_;
    bool headIsOff_ = false;
    bool poweredOff_ = false;
    int periods_ = 0;
    std::unique_ptr<kesto::ITimerTask> powerDownTask_;
};

}  // namespace korvan::core
