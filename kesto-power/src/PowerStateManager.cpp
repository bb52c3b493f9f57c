#include "kesto-power/PowerStateManager.h"

#include "kesto-power/PowerManager.h"
#include "kesto-utils/Log.h"

namespace kesto {

void PowerStateManager::InitializeStateMachine(std::shared_ptr<PowerContext> context,
                                               std::shared_ptr<PowerManager> powerManager,
                                               unsigned minBatChargeCalibPercent, std::function<void()> enableEquipment,
                                               std::function<void()> disableEquipment)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    context_ = std::move(context);
    powerManager_ = powerManager;
    minBatChargeCalibPercent_ = minBatChargeCalibPercent;
    enableEquipment_ = std::move(enableEquipment);
    disableEquipment_ = std::move(disableEquipment);
    state_ = State::On;
    initialized_ = true;
}

bool PowerStateManager::IsInitialized() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return initialized_;
}

PowerStateManager::State PowerStateManager::GetState() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool PowerStateManager::HandleEvent(PowerEvent event)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!initialized_) {
            LOG(WARNING) << "Power event " << static_cast<int>(event) << " before the power states are set up";
            return false;
        }
        const bool on = state_ == State::On;
        switch (event) {
        case PowerEvent::START_SAMPLING:
            if (!on) {
                return false;
            }
            state_ = State::Sampling;
            break;
        case PowerEvent::END_SAMPLING:
            if (state_ != State::Sampling) {
                return false;
            }
            state_ = State::On;
            break;
        case PowerEvent::START_CALIBRATION:
            if (!on) {
                return false;
            }
            state_ = State::Calibrating;
            break;
        case PowerEvent::END_CALIBRATION:
            if (state_ != State::Calibrating) {
                return false;
            }
            state_ = State::On;
            break;
        case PowerEvent::SWITCH_TO_ON:
            state_ = State::On;
            break;
        case PowerEvent::SWITCH_TO_STANDBY_WITH_POWER:
            state_ = State::StandbyWithPower;
            break;
        case PowerEvent::SWITCH_TO_STANDBY:
            state_ = State::Standby;
            break;
        case PowerEvent::SWITCH_TO_POWER_OFF:
            state_ = State::PowerOff;
            break;
        case PowerEvent::SWITCH_TO_POWER_OFF_WITH_POWER:
            state_ = State::PowerOffWithPower;
            break;
        default:
            break;
        }
    }
    powerEventSignal_(event);
    return true;
}

}  // namespace kesto
