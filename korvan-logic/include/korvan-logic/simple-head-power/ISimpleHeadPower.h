#pragma once

namespace korvan {

// Stand-in until the head power state machine is built: what the application
// reads of the head's supply.
enum class SimpleHeadPowerStateId { TurnedOff = 0, Ready = 1, Bootloader = 2 };

class IReadSimpleHeadPower {
public:
    // The current state has completed its entry.
    virtual bool IsStateEntered() = 0;
    // The current state, also while it is still being entered.
    virtual SimpleHeadPowerStateId GetStateId() = 0;

protected:
    ~IReadSimpleHeadPower() = default;
};

class ISimpleHeadPower : public IReadSimpleHeadPower {
public:
    virtual ~ISimpleHeadPower() = default;
};

}  // namespace korvan
