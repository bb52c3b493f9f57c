#pragma once

#include <array>
#include <memory>
#include <string>

#include <sigc++/sigc++.h>

#include "kesto-power/PowerContext.h"
#include "kesto-power/PowerObservers.h"

namespace kesto {

class PowerManager;
class PowerStateManager;

enum class PowerStateId : unsigned {
    On = 1,
    OnSampling = 2,
    OnCalibrating = 3,
    Selftest = 4,
    StandbyWithPower = 5,
    Standby = 6,
    PowerOff = 7,
    PowerOffWithPower = 8,
    OnAtex = 9,
    OnSamplingAtex = 10,
    SelftestAtex = 11,
    StandbyWithPowerAtex = 12,
    StandbyAtex = 13,
};

// One power mode of the instrument. A state decides which state an event leads
// to (itself to stay, null to refuse) and switches the hardware on entry.
class PowerState {
public:
    virtual ~PowerState() = default;
    virtual const PowerState* OnEvent(const PowerEvent& event, const PowerStateManager* manager) const = 0;
    virtual void OnEnter(PowerStateManager* manager) const = 0;
    // The class name, for log lines.
    std::string GetName() const;
    virtual PowerStateId GetId() const = 0;

protected:
    // Logs the refusal and answers null.
    const PowerState* Refuse(const PowerEvent& event) const;
};

// Keeps the instrument's power mode: the normal family of states and its
// explosion-protection twins, which lead to twins and share the entry actions.
class PowerStateManager {
public:
    using EquipmentSlot = sigc::slot<bool()>;

    PowerStateManager();
    ~PowerStateManager();
    PowerStateManager(const PowerStateManager&) = delete;
    PowerStateManager& operator=(const PowerStateManager&) = delete;

    // Starts in the on state, or in its explosion-protection twin with the
    // charger's register writes blocked when the hardware starts in that mode.
    void InitializeStateMachine(std::shared_ptr<PowerContext> context, std::shared_ptr<PowerManager> powerManager,
                                unsigned minBatChargeCalibPercent, EquipmentSlot enableEquipment,
                                EquipmentSlot disableEquipment);
    // True when a state (a new one or the current one) accepted the event.
    bool InvokeTransition(const PowerEvent& event);
    void AddObserver(const std::shared_ptr<PowerStateManagerObserverInterface>& observer)
    {
        if (observer) {
            observer->ConnectTo(powerEventSignal_);
        }
    }

    // For the states.
    std::shared_ptr<PowerContext> GetContext() const { return context_; }
    std::shared_ptr<PowerManager> GetPowerManager() const { return powerManager_.lock(); }
    bool EnableEquipment() const;
    bool DisableEquipment() const;
    const PowerState* GetState(PowerStateId id) const;
    unsigned GetMinBatChargeCalibPercent() const { return minBatChargeCalibPercent_; }
    // Called by the power-off state when the system could not be shut down: the
    // machine goes back to the on state of its family and runs its entry actions.
    void ReturnToOn();

    // For the power manager; 0 before initialisation.
    unsigned GetCurrentStateId() const;
    bool IsInitialized() const { return current_ != nullptr; }

private:
    std::array<std::unique_ptr<PowerState>, 14> states_;
    const PowerState* current_ = nullptr;
    std::shared_ptr<PowerContext> context_;
    // Held weakly: the power manager holds this machine.
    std::weak_ptr<PowerManager> powerManager_;
    unsigned minBatChargeCalibPercent_ = 0;
    PowerEventSignal powerEventSignal_;
    EquipmentSlot enableEquipment_;
    EquipmentSlot disableEquipment_;
};

}  // namespace kesto
