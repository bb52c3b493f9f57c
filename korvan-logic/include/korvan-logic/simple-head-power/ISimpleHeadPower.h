#pragma once

#include <string>

#include <sigc++/functors/slot.h>

namespace korvan {

enum class SimpleHeadPowerStateId { TurnedOff = 0, Ready = 1, Bootloader = 2 };

// "Off", "Ready", "Bootloader"; "(unknown)" for any other value.
std::string ToString(SimpleHeadPowerStateId id);

// Called with the state reached; may be empty. A slot rather than a plain
// function: a callback bound to a state with sigc::track_obj stays silent once
// that state is gone, even when the power change it waits for ends later.
using PowerStateCallback = sigc::slot<void(SimpleHeadPowerStateId)>;

class IReadSimpleHeadPower {
public:
    // The current state has completed its entry.
    virtual bool IsStateEntered() = 0;
    // The current state, also while it is still being entered.
    virtual SimpleHeadPowerStateId GetStateId() = 0;

protected:
    ~IReadSimpleHeadPower() = default;
};

// Moves the head between off, running and its boot loader. Requests queue the
// states on the way; the callback runs when the requested state is reached.
class ISimpleHeadPower : public IReadSimpleHeadPower {
public:
    virtual bool TurnOn(PowerStateCallback callback) = 0;
    virtual bool TurnOff(PowerStateCallback callback) = 0;
    virtual bool ChangeToBootloader(PowerStateCallback callback) = 0;
    // The head was just used; it is not switched off for lack of use.
    virtual void UpdateActivityTime() = 0;
    virtual ~ISimpleHeadPower() = default;
};

}  // namespace korvan
