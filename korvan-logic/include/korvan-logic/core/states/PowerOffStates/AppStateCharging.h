#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace kesto {
class ITimerTask;
}
namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainPowerOff;

// Off for the operator while external power charges the battery: the head is
// switched off, the display dims, the charge is shown, and "Turn on" appears
// once the battery can supply the head.
class AppStateCharging : public AppState {
public:
    static constexpr const char* kName = "Charging";
    static constexpr int kUsbCounterMax = 10;

    AppStateCharging(std::shared_ptr<AppComponents> components, StateDomainPowerOff* domain);
    ~AppStateCharging() override;

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;

    bool OnTick();
    void FinishedDimmingDisplay();
    void OnSimpleHeadPowerStateChanged(SimpleHeadPowerStateId state);

    // The charge as shown: whole percent, truncated.
    static int ChargePercent(float stateOfCharge);

private:
    void ShowChargingScreen();
    void UpdateChargeValue();
    void UpdateChargingScreen();
    void ActivateSystem();
    bool ButtonShouldShow();

    StateDomainPowerOff* powerDomain_;
    std::shared_ptr<local_ui::SvgScreenHandler> chargingScreen_;
    std::map<std::string, bool> layers_;
    std::unique_ptr<kesto::ITimerTask> tickTask_;
    bool headIsOff_ = false;
    bool displayDimmed_ = false;
    bool powerEnableWasHigh_;
    int usbCounter_ = kUsbCounterMax;
    int shownCharge_ = -1;
    bool buttonShown_ = false;
    float minBatteryVoltage_;
};

}  // namespace korvan::core
