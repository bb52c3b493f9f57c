#pragma once

// Stand-ins for the observer interfaces of the power library until it exists:
// the power-state manager and the battery controller call these from their own
// thread. The power library's own header replaces this one.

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

}  // namespace kesto
