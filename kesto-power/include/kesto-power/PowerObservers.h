#pragma once

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

namespace nod {

// Base of an observer of one power signal. It holds the one connection it makes
// and ends it when it is destroyed, so a signal never calls a destroyed observer.
class slot_base {
public:
    slot_base() = default;
    slot_base(const slot_base&) = delete;
    slot_base& operator=(const slot_base&) = delete;
    virtual ~slot_base() = default;

    bool IsConnected() const { return _connection_guard.connected(); }

protected:
    // Connects method of this observer to signal. Connecting twice is a
    // programming error and ends the program.
    template <typename Signal, typename Owner, typename... Args>
    void ConnectMethod(Signal& signal, void (Owner::*method)(Args...))
    {
        if (_connection_guard.connected()) {
            std::fputs("Assertion failed: _connection_guard.connected() == false\n", stderr);
            std::abort();
        }
        Owner* self = static_cast<Owner*>(this);
        _connection_guard = signal.connect([self, method](Args... args) { (self->*method)(args...); });
    }

private:
    boost::signals2::scoped_connection _connection_guard;
};

}  // namespace nod

namespace kesto {

// The events of the power-state machine.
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
    ENABLE_ATEX_MODE = 13,
    DISABLE_ATEX_MODE = 14,
};

// The event's name; the two explosion-protection events and unknown values as
// "Unknown PowerEvent: N".
std::ostream& operator<<(std::ostream& stream, PowerEvent event);

// Thread-safe signals of the power library; slots run on the emitting thread.
using ChargingModeSignal = boost::signals2::signal<void(bool)>;
using PowerEventSignal = boost::signals2::signal<void(PowerEvent)>;

// Told on every change of the charging mode: true after charging started,
// false after it stopped.
class BatteryControllerObserverInterface : public nod::slot_base {
public:
    virtual void ChargingModeChanged(bool charging) = 0;

    void ConnectTo(ChargingModeSignal& signal)
    {
        ConnectMethod(signal, &BatteryControllerObserverInterface::ChargingModeChanged);
    }
};

// Told after every transition of the power-state machine, with its event.
class PowerStateManagerObserverInterface : public nod::slot_base {
public:
    virtual void OnPowerEvent(PowerEvent event) = 0;

    void ConnectTo(PowerEventSignal& signal) { ConnectMethod(signal, &PowerStateManagerObserverInterface::OnPowerEvent); }
};

// Asked by the battery health measurement whether the sampling head is busy:
// false exactly while the head is powered and ready, when no energy is counted.
class BatteryHealthMonitorInterface {
public:
    virtual ~BatteryHealthMonitorInterface() = default;
    virtual bool IsNotReady() = 0;
};

}  // namespace kesto
