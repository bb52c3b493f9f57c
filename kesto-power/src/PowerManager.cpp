#include "kesto-power/PowerManager.h"

#include <algorithm>
#include <cmath>

namespace kesto {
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
    if (GetStateOfCharge() * 100.0F < static_cast<float>(config_.minBatChargeCalibPercent) &&
        !IsPowerSourceAttached()) {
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

const BatteryStatusInternal* PowerManager::Status() const
{
    return context_ && context_->batteryController ? context_->batteryController->GetStatus() : nullptr;
}

void PowerManager::Process()
{
    if (context_ && context_->batteryController) {
        context_->batteryController->Process();
    }
}

float PowerManager::GetStateOfCharge()
{
    const auto* status = Status();
    return status != nullptr ? static_cast<float>(status->stateOfChargePercent) / 100.0F : 0.0F;
}

float PowerManager::GetBatteryVoltage()
{
    return context_ && context_->batteryController ? context_->batteryController->GetBatteryVoltage(true) : -1.0F;
}

unsigned PowerManager::GetSamplingsLeft()
{
    const auto* status = Status();
    return status != nullptr ? status->samplingsLeft : 0U;
}

bool PowerManager::IsCharging()
{
    const auto* status = Status();
    return status != nullptr && status->charging;
}

bool PowerManager::IsChargingWithPower()
{
    const auto* status = Status();
    return status != nullptr && status->chargingWithPower;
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
    const auto* status = Status();
    if (status == nullptr) {
        return snapshot;
    }
    snapshot.voltage = status->correctedBatteryVoltage;
    snapshot.current = status->batteryCurrent;
    snapshot.temperature = status->temperature;
    snapshot.charge = static_cast<float>(status->stateOfChargePercent);
    snapshot.batteryHealth = status->batteryHealthPercent;
    const float critical =
        context_->batteryController->GetConfig().ChargeEstimatorConfig.CriticalBatteryHealthThreshold * 100.0F;
    snapshot.criticalBatteryHealth = static_cast<unsigned>(std::lround(std::clamp(critical, 0.0F, 60.0F)));
    return snapshot;
}

}  // namespace kesto
