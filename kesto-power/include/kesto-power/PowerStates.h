/*
 * Declares the state classes that PowerStateManager runs: OnEvent picks the successor for an
 * event, and OnEnter carries out what entering the state requires. The classes have no fields and
 * their methods are const, so anything that changes lives in the manager passed to each call or in
 * what it gives access to. A twin overrides OnEvent and GetId but inherits OnEnter, so a change to
 * a normal state's entry actions also reaches its twin. Calibration and the two power-off states
 * have no twin.
 */
#pragma once

#include "kesto-power/PowerStateManager.h"

namespace kesto {

// The thirteen power states. An explosion-protection twin derives from its
// normal state, runs the same entry actions and leads to twins.

class PowerStateOn : public PowerState {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    void OnEnter(PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::On; }

protected:
    // Takes the successor as an id so that the normal state and its twin can share the code yet
    // lead to different states, for example OnSampling (2) or OnSamplingAtex (10).
    const PowerState* StartSampling(const PowerStateManager* manager, PowerStateId next) const;
    const PowerState* StartSelftest(const PowerStateManager* manager, PowerStateId next) const;
};

class PowerStateOnAtex : public PowerStateOn {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    // Each twin has to override this; the inherited version would report the normal state's id,
    // here On (1) in place of OnAtex (9).
    PowerStateId GetId() const override { return PowerStateId::OnAtex; }
};

class PowerStateOnSampling : public PowerState {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    void OnEnter(PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::OnSampling; }

protected:
    // The caller supplies the state that ends the run, so both families can share the event
    // handling: On (1) for one, OnAtex (9) for the other.
    const PowerState* Handle(const PowerEvent& event, const PowerStateManager* manager, PowerStateId end) const;
};

class PowerStateOnSamplingAtex : public PowerStateOnSampling {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::OnSamplingAtex; }
};

class PowerStateOnCalibrating : public PowerState {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    void OnEnter(PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::OnCalibrating; }
};

class PowerStateSelftest : public PowerState {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    // Entering the self-test switches nothing. The empty body is still required because OnEnter is
    // pure virtual in PowerState, and SelftestAtex inherits it.
    void OnEnter(PowerStateManager*) const override {}
    PowerStateId GetId() const override { return PowerStateId::Selftest; }

protected:
    const PowerState* EndSelftest(const PowerStateManager* manager, PowerStateId next) const;
};

class PowerStateSelftestAtex : public PowerStateSelftest {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::SelftestAtex; }
};

class PowerStateStandbyWithPower : public PowerState {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    void OnEnter(PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::StandbyWithPower; }
};

class PowerStateStandby : public PowerState {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    void OnEnter(PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::Standby; }
};

class PowerStateStandbyWithPowerAtex : public PowerStateStandbyWithPower {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::StandbyWithPowerAtex; }
};

class PowerStateStandbyAtex : public PowerStateStandby {
public:
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::StandbyAtex; }
};

class PowerStatePowerOff : public PowerState {
public:
    // Answers null to every event without calling Refuse, so nothing is logged here. No event
    // leads out of this state; the manager's ReturnToOn is the way back when the shutdown fails.
    const PowerState* OnEvent(const PowerEvent&, const PowerStateManager*) const override { return nullptr; }
    void OnEnter(PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::PowerOff; }
};

class PowerStatePowerOffWithPower : public PowerState {
public:
    // Unlike PowerOff, this state has its own event handling declared here instead of a fixed null
    // answer.
    const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const override;
    void OnEnter(PowerStateManager* manager) const override;
    PowerStateId GetId() const override { return PowerStateId::PowerOffWithPower; }
};

}  // namespace kesto
