#pragma once

#include <memory>

#include <sigc++/trackable.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/PowerContext.h"
#include "kesto-power/PowerManager.h"
#include "kesto-power/PowerStateManager.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/util/IDevicePowerState.h"
#include "korvan-logic/util/ITimer.h"

namespace korvan {

// The one object through which the application sees power management: owns the
// power library's power manager, forwards every operation to it, runs its
// process step on a main-loop timer and keeps the application's device state,
// which the power manager's power actions change.
class PowerManagerGlue : public kesto::IPowerManager, public util::IDevicePowerState, public sigc::trackable {
public:
    // mainloop: where the process timer runs; none for the process's default loop.
    explicit PowerManagerGlue(const kesto::PowerManager::Config& config,
                              std::shared_ptr<kesto::IMainloop> mainloop = nullptr);
    ~PowerManagerGlue() override;
    // Ends the periodic power step for good. Its owner calls it before the
    // files and the file-system sync the step writes through go away, since
    // others may hold this object longer.
    void StopProcessing() { processTimer_->Stop(); }

    // Hands the context and the state machine to the power manager and starts
    // the process timer.
    void Initialize(std::shared_ptr<kesto::PowerContext> context,
                    std::shared_ptr<kesto::PowerStateManager> stateManager);
    std::shared_ptr<kesto::PowerManager> GetPowerManager() const { return powerManager_; }

    bool StartSampling() override { return powerManager_->StartSampling(); }
    bool EndSampling() override { return powerManager_->EndSampling(); }
    bool IsSampling() override { return powerManager_->IsSampling(); }
    bool IsPowerOffWithPower() override { return powerManager_->IsPowerOffWithPower(); }
    bool IsStandby() override { return powerManager_->IsStandby(); }
    bool IsStandbyWithPower() override { return powerManager_->IsStandbyWithPower(); }
    bool StartCalibration() override { return powerManager_->StartCalibration(); }
    bool EndCalibration() override { return powerManager_->EndCalibration(); }
    bool IsCalibrating() override { return powerManager_->IsCalibrating(); }
    void UpdatePowerInputConfiguration() override { powerManager_->UpdatePowerInputConfiguration(); }
    float GetStateOfCharge() override { return powerManager_->GetStateOfCharge(); }
    float GetBatteryVoltage() override { return powerManager_->GetBatteryVoltage(); }
    unsigned GetSamplingsLeft() override { return powerManager_->GetSamplingsLeft(); }
    bool IsCharging() override { return powerManager_->IsCharging(); }
    bool IsChargingWithPower() override { return powerManager_->IsChargingWithPower(); }
    bool IsPowerSourceAttached() override { return powerManager_->IsPowerSourceAttached(); }
    bool IsPowerEnableHigh() override { return powerManager_->IsPowerEnableHigh(); }
    void SimulatePowerEnable() override { powerManager_->SimulatePowerEnable(); }
    bool SwitchToOn() override { return powerManager_->SwitchToOn(); }
    bool SwitchToStandbyWithPower() override { return powerManager_->SwitchToStandbyWithPower(); }
    bool SwitchToStandby() override { return powerManager_->SwitchToStandby(); }
    bool SwitchToPowerOff() override { return powerManager_->SwitchToPowerOff(); }
    bool SwitchToPowerOffWithPower() override { return powerManager_->SwitchToPowerOffWithPower(); }
    kesto::BatterySnapshot GetBatteryData() override { return powerManager_->GetBatteryData(); }

    DeviceState GetDeviceState() override { return deviceState_; }
    void OnPowerAction(unsigned action);
    void ChangePowerState(DeviceState state);

private:
    std::shared_ptr<kesto::PowerManager> powerManager_;
    std::unique_ptr<util::ITimer> processTimer_;
    kesto::PowerManager::Config config_;
    DeviceState deviceState_ = DeviceState::Off;
};

}  // namespace korvan
