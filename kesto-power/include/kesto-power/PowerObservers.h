#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace kesto {

// The events after which the power-state manager reports a transition.
enum class PowerEvent {
    POWER_ATTACHED = 0,
    POWER_DETACHED = 1,
    START_SAMPLING = 2,
    END_SAMPLING = 3,
    START_CALIBRATION = 4,
    END_CALIBRATION = 5,
    START_SELFTEST = 6,
    END_SELFTEST = 7,
    SWITCH_TO_ON = 8,
    SWITCH_TO_STANDBY_WITH_POWER = 9,
    SWITCH_TO_STANDBY = 10,
    SWITCH_TO_POWER_OFF = 11,
    SWITCH_TO_POWER_OFF_WITH_POWER = 12,
};

// Observers of the power components. The components call them from their own
// thread; an observer hands the work on to its main loop itself.
class BatteryControllerObserverInterface {
public:
    virtual ~BatteryControllerObserverInterface() = default;
    // Called on every change of the charging mode.
    virtual void ChargingModeChanged(bool charging) = 0;
};

class PowerStateManagerObserverInterface {
public:
    virtual ~PowerStateManagerObserverInterface() = default;
    // Called after every transition, with the event that caused it.
    virtual void OnPowerEvent(PowerEvent event) = 0;
};

// Asked before a battery health measurement whether the instrument may take it now.
class BatteryHealthMonitorInterface {
public:
    virtual ~BatteryHealthMonitorInterface() = default;
    virtual bool IsHealthMeasurementAllowed() = 0;
};

// A thread-safe list of observers, held weakly: an observer that has gone is
// skipped and forgotten.
template <typename Observer>
class ObserverList {
public:
    void Connect(const std::shared_ptr<Observer>& observer)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        observers_.push_back(observer);
    }

    template <typename Call>
    void Notify(Call call)
    {
        std::vector<std::shared_ptr<Observer>> alive;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::erase_if(observers_, [](const std::weak_ptr<Observer>& o) { return o.expired(); });
            for (const auto& observer : observers_) {
                if (auto locked = observer.lock()) {
                    alive.push_back(std::move(locked));
                }
            }
        }
        for (const auto& observer : alive) {
            call(*observer);
        }
    }

    std::size_t Size() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return observers_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace kesto
