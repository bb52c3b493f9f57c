#include "kesto-power/PowerManager.h"

#include <algorithm>

namespace kesto {
namespace {

// Linear between an empty (6.0 V) and a full (8.3 V) two-cell battery.
constexpr float kEmptyVolts = 6.0F;
constexpr float kFullVolts = 8.3F;

}  // namespace

void PowerManager::Initialize(std::shared_ptr<PowerContext> context, std::shared_ptr<PowerStateManager> stateManager)
{
    context_ = std::move(context);
    stateManager_ = std::move(stateManager);
}

bool PowerManager::Event(PowerEvent event)
{
    return stateManager_ && stateManager_->HandleEvent(event);
}

bool PowerManager::InState(PowerStateManager::State state) const
{
    return stateManager_ && stateManager_->GetState() == state;
}

bool PowerManager::StartSampling()
{
    return Event(PowerEvent::START_SAMPLING);
}
bool PowerManager::EndSampling()
{
    return Event(PowerEvent::END_SAMPLING);
}
bool PowerManager::IsSampling()
{
    return InState(PowerStateManager::State::Sampling);
}
bool PowerManager::IsPowerOffWithPower()
{
    return InState(PowerStateManager::State::PowerOffWithPower);
}
bool PowerManager::IsStandby()
{
    return InState(PowerStateManager::State::Standby);
}
bool PowerManager::IsStandbyWithPower()
{
    return InState(PowerStateManager::State::StandbyWithPower);
}
bool PowerManager::StartCalibration()
{
    if (GetStateOfCharge() < static_cast<float>(config_.minBatChargeCalibPercent) && !IsPowerSourceAttached()) {
        return false;
    }
    return Event(PowerEvent::START_CALIBRATION);
}
bool PowerManager::EndCalibration()
{
    return Event(PowerEvent::END_CALIBRATION);
}
bool PowerManager::IsCalibrating()
{
    return InState(PowerStateManager::State::Calibrating);
}

void PowerManager::UpdatePowerInputConfiguration()
{
    const bool attached = IsPowerSourceAttached();
    if (attached != powerAttached_) {
        powerAttached_ = attached;
        Event(attached ? PowerEvent::POWER_ATTACHED : PowerEvent::POWER_DETACHED);
    }
}

float PowerManager::GetStateOfCharge()
{
    const float volts = GetBatteryVoltage();
    return std::clamp((volts - kEmptyVolts) / (kFullVolts - kEmptyVolts) * 100.0F, 0.0F, 100.0F);
}

float PowerManager::GetBatteryVoltage()
{
    // Without a battery channel the battery counts as full, so that a board
    // without one is not switched off for a drained battery.
    const auto monitor = context_ ? context_->GetVoltageMonitor("Vbat") : nullptr;
    if (!monitor) {
        return kFullVolts;
    }
    return monitor->GetVoltage().value_or(0.0F);
}

unsigned PowerManager::GetSamplingsLeft()
{
    return static_cast<unsigned>(GetStateOfCharge() / 2.0F);
}

bool PowerManager::IsCharging()
{
    return context_ && context_->batteryController && context_->batteryController->IsCharging();
}

bool PowerManager::IsChargingWithPower()
{
    return IsCharging() && IsPowerSourceAttached();
}

bool PowerManager::IsPowerSourceAttached()
{
    if (!context_ || !context_->usbPd) {
        return false;
    }
    const auto* status = context_->usbPd->GetStatus(true);
    return status != nullptr && status->role == IUsbPd::kRoleSink;
}

bool PowerManager::IsPowerEnableHigh()
{
    return simulatedPowerEnable_ || (context_ && context_->powerOnOff && context_->powerOnOff->IsPowerEnableHigh());
}

void PowerManager::SimulatePowerEnable()
{
    simulatedPowerEnable_ = true;
}

bool PowerManager::SwitchToOn()
{
    return Event(PowerEvent::SWITCH_TO_ON);
}
bool PowerManager::SwitchToStandbyWithPower()
{
    return Event(PowerEvent::SWITCH_TO_STANDBY_WITH_POWER);
}
bool PowerManager::SwitchToStandby()
{
    return Event(PowerEvent::SWITCH_TO_STANDBY);
}
bool PowerManager::SwitchToPowerOff()
{
    return Event(PowerEvent::SWITCH_TO_POWER_OFF);
}
bool PowerManager::SwitchToPowerOffWithPower()
{
    return Event(PowerEvent::SWITCH_TO_POWER_OFF_WITH_POWER);
}

BatterySnapshot PowerManager::GetBatteryData()
{
    BatterySnapshot snapshot;
    snapshot.voltage = GetBatteryVoltage();
    snapshot.charge = GetStateOfCharge();
    snapshot.batteryHealth = 100;
    return snapshot;
}

}  // namespace kesto
