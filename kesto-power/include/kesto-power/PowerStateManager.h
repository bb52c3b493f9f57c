#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "kesto-power/PowerContext.h"
#include "kesto-power/PowerObservers.h"

namespace kesto {

class PowerManager;

// Stand-in until the power-state machine is built: follows the power events
// through a reduced set of states and reports every accepted event to its
// observers. Sampling and calibration are refused unless the instrument is on;
// calibration also below the minimum battery charge.
class PowerStateManager {
public:
    enum class State { Off, On, Sampling, Calibrating, StandbyWithPower, Standby, PowerOff, PowerOffWithPower };

    PowerStateManager() = default;

    void InitializeStateMachine(std::shared_ptr<PowerContext> context, std::shared_ptr<PowerManager> powerManager,
                                unsigned minBatChargeCalibPercent, std::function<void()> enableEquipment,
                                std::function<void()> disableEquipment);
    bool IsInitialized() const;

    // The power-event signal.
    void AddObserver(const std::shared_ptr<PowerStateManagerObserverInterface>& observer)
    {
        if (observer) {
            observer->ConnectTo(powerEventSignal_);
        }
    }

    // True when the event was accepted in the current state.
    bool HandleEvent(PowerEvent event);
    State GetState() const;
    unsigned GetMinBatChargeCalibPercent() const { return minBatChargeCalibPercent_; }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PowerContext> context_;
    std::weak_ptr<PowerManager> powerManager_;
    unsigned minBatChargeCalibPercent_ = 0;
    std::function<void()> enableEquipment_;
    std::function<void()> disableEquipment_;
    PowerEventSignal powerEventSignal_;
    State state_ = State::Off;
    bool initialized_ = false;
};

}  // namespace kesto
