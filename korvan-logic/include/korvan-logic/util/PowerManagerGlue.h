#pragma once

#include <memory>

#include <sigc++/trackable.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/PowerContext.h"
#include "kesto-power/PowerManager.h"
#include "kesto-power/PowerStateManager.h"
#include "korvan-logic/util/IDevicePowerState.h"

namespace korvan {

// The one object through which the application sees power management: owns the
// power library's power manager and forwards every operation to it; keeps the
// application's device state. Stand-in until the power glue is built: the
// device counts as on until the power manager is switched to stand-by or off.
class PowerManagerGlue : public kesto::IPowerManager, public util::IDevicePowerState, public sigc::trackable {
public:
    explicit PowerManagerGlue(const kesto::PowerManager::Config& config) :
        powerManager_(std::make_shared<kesto::PowerManager>(config))
    {
    }

    void Initialize(std::shared_ptr<kesto::PowerContext> context, std::shared_ptr<kesto::PowerStateManager> stateManager)
    {
        powerManager_->Initialize(std::move(context), std::move(stateManager));
    }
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
    bool SwitchToOn() override { return Switched(powerManager_->SwitchToOn(), DeviceState::On); }
    bool SwitchToStandbyWithPower() override
    {
        return Switched(powerManager_->SwitchToStandbyWithPower(), DeviceState::Off);
    }
    bool SwitchToStandby() override { return Switched(powerManager_->SwitchToStandby(), DeviceState::Off); }
    bool SwitchToPowerOff() override { return Switched(powerManager_->SwitchToPowerOff(), DeviceState::Off); }
    bool SwitchToPowerOffWithPower() override
    {
        return Switched(powerManager_->SwitchToPowerOffWithPower(), DeviceState::Off);
    }
    kesto::BatterySnapshot GetBatteryData() override { return powerManager_->GetBatteryData(); }

    DeviceState GetDeviceState() override { return deviceState_; }

private:
    bool Switched(bool accepted, DeviceState state)
    {
        if (accepted) {
            deviceState_ = state;
        }
        return accepted;
    }

    std::shared_ptr<kesto::PowerManager> powerManager_;
    DeviceState deviceState_ = DeviceState::On;
};

}  // namespace korvan
