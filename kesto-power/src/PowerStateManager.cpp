/*
 * Runs the instrument's power states as a state machine: an event goes to the current state
 * object, which does the work of leaving and names the next state, or refuses with null.
 * InvokeTransition then makes the next state current, runs its entry action and tells the
 * listeners. The states reach battery, CPU, USB supply and equipment through the manager passed to
 * them. InitializeStateMachine has to run before the first event. ATEX mode has twin states for
 * on, sampling, self test and stand-by, so that ending a run or waking up stays within the mode.
 */
#include "kesto-power/PowerStateManager.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "kesto-power/PowerManager.h"
#include "kesto-power/PowerStates.h"
#include "kesto-utils/Log.h"

namespace kesto {

// The names are looked up by the number of the event, so their order must match the enumerators,
// and a new event needs its name at the same position. A value outside the table prints as its
// number, for example Unknown PowerEvent: -1.
std::ostream& operator<<(std::ostream& stream, PowerEvent event)
{
    static const char* const kNames[] = {"POWER_ATTACHED",
                                         "POWER_DETACHED",
                                         "START_SAMPLING",
                                         "END_SAMPLING",
                                         "START_CALIBRATION",
                                         "END_CALIBRATION",
                                         "START_SELFTEST",
                                         "END_SELFTEST",
                                         "SWITCH_TO_ON",
                                         "SWITCH_TO_STANDBY_WITH_POWER",
                                         "SWITCH_TO_STANDBY",
                                         "SWITCH_TO_POWER_OFF",
                                         "SWITCH_TO_POWER_OFF_WITH_POWER"};
    const auto value = static_cast<int>(event);
    if (value >= 0 && value < static_cast<int>(std::size(kNames))) {
        return stream << kNames[value];
    }
    return stream << "Unknown PowerEvent: " << value;
}

std::string PowerState::GetName() const
{
    const char* mangled = typeid(*this).name();
    // A leading star is a marker in the type information and not part of the mangled name; the
    // demangler would reject it.
    if (*mangled == '*') {
        ++mangled;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    // The demangler allocates with malloc, so the buffer needs free; the name was copied out
    // before, and freeing null does nothing.
    std::free(demangled);
    return name;
}

// Returning null lets a state end its handler with this call; InvokeTransition takes null as
// staying where it is and reports failure.
const PowerState* PowerState::Refuse(const PowerEvent& event) const
{
    LOG(ERROR) << "Not allowed to enter " << event << " in state " << GetName();
    return nullptr;
}

namespace {

// Null stands for both a missing context and a missing controller, so callers need a single check.
std::shared_ptr<BatteryController> Battery(const PowerStateManager* manager)
{
    const auto context = manager->GetContext();
    return context ? context->batteryController : nullptr;
}

// Hardware in explosion-protection mode must not be charged or written to as if
// it were not.
bool AtexModeEnabled(const std::shared_ptr<PowerContext>& context)
{
    return context && context->atexController && context->atexController->IsAtexModeEnabled();
}

// Runs one battery controller action when there is a battery controller.
template <class Result>
void Charger(const PowerStateManager* manager, Result (BatteryController::*action)())
{
    // The action's result is dropped: a charger that fails to obey does not stop a transition.
    if (const auto battery = Battery(manager)) {
        ((*battery).*action)();
    }
}

void Cpu(const PowerStateManager* manager, void (ICpuPowerManager::*mode)())
{
    const auto context = manager->GetContext();
    if (context && context->cpuPowerManager) {
        ((*context->cpuPowerManager).*mode)();
    }
}

// Ends a run. A failure to switch off is logged but does not hold the machine in the busy state,
// and the CPU is reset in either case to undo the performance mode set on entry.
void DisableEquipmentAndResetCpu(const PowerStateManager* manager)
{
    if (!manager->DisableEquipment()) {
        LOG(ERROR) << "Failed to disable sampling equipment";
    }
    Cpu(manager, &ICpuPowerManager::ResetToDefaultMode);
}

// Sampling and calibrating run the same way: power coming and going changes
// nothing, a second start is ignored, the end switches the equipment off again.
// Any other event is refused (no state).
const PowerState* BusyEvent(const PowerState* self, const PowerEvent& event, const PowerStateManager* manager,
                            PowerEvent start, const char* activity, PowerEvent end, PowerStateId next)
{
    // Returning the state itself counts as accepted: InvokeTransition reports success and signals
    // the event, but does not run the entry action again. Null would turn a plugged cable into a
    // failure.
    if (event == PowerEvent::POWER_ATTACHED) {
        LOG(TRACE) << "Attached power. Keeping state";
        return self;
    }
    if (event == PowerEvent::POWER_DETACHED) {
        LOG(TRACE) << "Detached power. Keeping state";
        return self;
    }
    if (event == start) {
        LOG(WARNING) << "Already in " << activity << " State";
        return self;
    }
    if (event == end) {
        DisableEquipmentAndResetCpu(manager);
        return manager->GetState(next);
    }
    return nullptr;
}

}  // namespace

// --- on -----------------------------------------------------------------------

const PowerState* PowerStateOn::StartSampling(const PowerStateManager* manager, PowerStateId next) const
{
    // Also serves calibration and the ATEX twin, which pass another next state. When the equipment
    // cannot be switched on, null keeps the machine in its present state.
    if (!manager->EnableEquipment()) {
        LOG(ERROR) << "Failed to enable sampling equipment";
        return nullptr;
    }
    return manager->GetState(next);
}

const PowerState* PowerStateOn::StartSelftest(const PowerStateManager* manager, PowerStateId next) const
{
    // Charging stops and the input limit drops to 0.05 A for the length of the test. EndSelftest
    // sets the limit again, and entering On switches charging back on.
    if (const auto battery = Battery(manager)) {
        battery->DisableCharging();
        battery->SetMaxInputCurrent(0.05F, 0.0F);
    }
    // Unlike sampling, the self test starts even if the equipment fails to come up; the failure is
    // only logged.
    if (!manager->EnableEquipment()) {
        LOG(ERROR) << "Failed to enable sampling equipment";
    }
    return manager->GetState(next);
}

const PowerState* PowerStateOn::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    switch (event) {
    case PowerEvent::POWER_ATTACHED:
    case PowerEvent::POWER_DETACHED:
        return this;
    case PowerEvent::START_SAMPLING:
        return StartSampling(manager, PowerStateId::OnSampling);
    case PowerEvent::START_CALIBRATION: {
        const auto battery = Battery(manager);
        // Without a battery controller the charge counts as 0, which refuses calibration for a
        // minimum above 0. With a minimum of 15, a charge of 14 is refused and 15 goes on.
        const unsigned percent = battery ? battery->GetStatus()->stateOfChargePercent : 0U;
        if (percent < manager->GetMinBatChargeCalibPercent()) {
            if (const auto context = manager->GetContext(); context && context->reportWriter) {
                context->reportWriter->WriteCode(PowerManager::kErrorInsufficientBatteryCharge);
            }
            LOG(INFO) << "Not enough battery charge for calibration.";
            return nullptr;
        }
        return StartSampling(manager, PowerStateId::OnCalibrating);
    }
    case PowerEvent::START_SELFTEST:
        return StartSelftest(manager, PowerStateId::Selftest);
    case PowerEvent::SWITCH_TO_STANDBY_WITH_POWER:
        return manager->GetState(PowerStateId::StandbyWithPower);
    case PowerEvent::SWITCH_TO_STANDBY:
        return manager->GetState(PowerStateId::Standby);
    case PowerEvent::SWITCH_TO_POWER_OFF:
        return manager->GetState(PowerStateId::PowerOff);
    case PowerEvent::SWITCH_TO_POWER_OFF_WITH_POWER:
        return manager->GetState(PowerStateId::PowerOffWithPower);
    case PowerEvent::ENABLE_ATEX_MODE: {
        const auto context = manager->GetContext();
        // Charger writes are blocked before the mode is switched on, and DISABLE_ATEX_MODE goes
        // the other way round, so there is no moment between these steps with the mode on and
        // writes open.
        Charger(manager, &BatteryController::BlockChargerWrites);
        if (context && context->atexController) {
            context->atexController->EnableAtexMode();
        }
        return manager->GetState(PowerStateId::OnAtex);
    }
    // This includes SWITCH_TO_ON and the end events: asking for on while already on is a refusal,
    // not a repeat.
    default:
        return Refuse(event);
    }
}

void PowerStateOn::OnEnter(PowerStateManager* manager) const
{
    // Undoes what stand-by, calibration or a self test left behind: low-power mode ends first,
    // then charging starts again. It can also run at start-up and after a failed shut-down, so it
    // must not rely on an earlier state.
    if (const auto battery = Battery(manager)) {
        battery->LeaveLowPowerMode();
        battery->EnableCharging();
    }
    if (const auto powerManager = manager->GetPowerManager()) {
        powerManager->EnterDefaultMode();
    }
}

// Leads to the ATEX twins where they exist. Calibration has none and is refused.
const PowerState* PowerStateOnAtex::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    switch (event) {
    case PowerEvent::START_SAMPLING:
        return StartSampling(manager, PowerStateId::OnSamplingAtex);
    case PowerEvent::START_SELFTEST:
        return StartSelftest(manager, PowerStateId::SelftestAtex);
    case PowerEvent::SWITCH_TO_STANDBY_WITH_POWER:
        return manager->GetState(PowerStateId::StandbyWithPowerAtex);
    case PowerEvent::SWITCH_TO_STANDBY:
        return manager->GetState(PowerStateId::StandbyAtex);
    // Power-off has no twin; should the shut-down fail, ReturnToOn asks the mode again and finds
    // its way back to OnAtex.
    case PowerEvent::SWITCH_TO_POWER_OFF:
        return manager->GetState(PowerStateId::PowerOff);
    case PowerEvent::DISABLE_ATEX_MODE: {
        const auto context = manager->GetContext();
        if (context && context->atexController) {
            context->atexController->DisableAtexMode();
        }
        // Has to come before On is entered, because that entry enables charging through the same
        // battery controller, whose charger writes would otherwise still be blocked.
        Charger(manager, &BatteryController::UnblockChargerWrites);
        return manager->GetState(PowerStateId::On);
    }
    default:
        return Refuse(event);
    }
}

// --- sampling and calibration -----------------------------------------------

const PowerState* PowerStateOnSampling::Handle(const PowerEvent& event, const PowerStateManager* manager,
                                               PowerStateId end) const
{
    const PowerState* next =
        BusyEvent(this, event, manager, PowerEvent::START_SAMPLING, "Sampling", PowerEvent::END_SAMPLING, end);
    return next != nullptr ? next : Refuse(event);
}

const PowerState* PowerStateOnSampling::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    return Handle(event, manager, PowerStateId::On);
}

void PowerStateOnSampling::OnEnter(PowerStateManager* manager) const
{
    Cpu(manager, &ICpuPowerManager::EnablePerformanceMode);
}

const PowerState* PowerStateOnSamplingAtex::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    return Handle(event, manager, PowerStateId::OnAtex);
}

const PowerState* PowerStateOnCalibrating::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    // Calibration can be entered from On alone, so its end goes back there without looking at the
    // mode.
    const PowerState* next = BusyEvent(this, event, manager, PowerEvent::START_CALIBRATION, "Calibration",
                                       PowerEvent::END_CALIBRATION, PowerStateId::On);
    return next != nullptr ? next : Refuse(event);
}

void PowerStateOnCalibrating::OnEnter(PowerStateManager* manager) const
{
    Cpu(manager, &ICpuPowerManager::EnablePerformanceMode);
    Charger(manager, &BatteryController::DisableCharging);
}

// --- self test ----------------------------------------------------------------

const PowerState* PowerStateSelftest::EndSelftest(const PowerStateManager* manager, PowerStateId next) const
{
    const auto context = manager->GetContext();
    if (context && context->usbPd) {
        // Replaces the 0.05 A of the self test with the limits in the supply status. Without a
        // supply or a status the limit is left alone.
        const auto* status = context->usbPd->GetStatus(false);
        if (const auto battery = Battery(manager); battery && status != nullptr) {
            battery->SetMaxInputCurrent(status->maxInputCurrent, status->maxInputCurrentWithBoost);
        }
    }
    if (!manager->DisableEquipment()) {
        LOG(ERROR) << "Failed to disable sampling equipment";
    }
    return manager->GetState(next);
}

const PowerState* PowerStateSelftest::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    // A second START_SELFTEST is refused, where sampling and calibration ignore a repeated start.
    return event == PowerEvent::END_SELFTEST ? EndSelftest(manager, PowerStateId::On) : Refuse(event);
}

const PowerState* PowerStateSelftestAtex::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    return event == PowerEvent::END_SELFTEST ? EndSelftest(manager, PowerStateId::OnAtex) : Refuse(event);
}

// --- stand-by -------------------------------------------------------------------

namespace {

// Serves the normal state and its twin; atex picks the side, so waking or unplugging keeps to it.
// Null is left to the caller to refuse.
const PowerState* StandbyWithPowerEvent(const PowerState* self, const PowerEvent& event,
                                        const PowerStateManager* manager, bool atex)
{
    switch (event) {
    case PowerEvent::POWER_ATTACHED:
        LOG(TRACE) << "Attached power. Keeping state";
        return self;
    // Losing the supply has the same result as asking for plain stand-by, and entering Standby
    // suspends the machine.
    case PowerEvent::POWER_DETACHED:
    case PowerEvent::SWITCH_TO_STANDBY:
        return manager->GetState(atex ? PowerStateId::StandbyAtex : PowerStateId::Standby);
    case PowerEvent::SWITCH_TO_ON:
        return manager->GetState(atex ? PowerStateId::OnAtex : PowerStateId::On);
    case PowerEvent::SWITCH_TO_STANDBY_WITH_POWER:
        return self;
    case PowerEvent::SWITCH_TO_POWER_OFF:
        return manager->GetState(PowerStateId::PowerOff);
    default:
        return nullptr;
    }
}

const PowerState* StandbyEvent(const PowerState* self, const PowerEvent& event, const PowerStateManager* manager,
                               bool atex)
{
    switch (event) {
    case PowerEvent::POWER_ATTACHED:
    case PowerEvent::SWITCH_TO_STANDBY_WITH_POWER:
        return manager->GetState(atex ? PowerStateId::StandbyWithPowerAtex : PowerStateId::StandbyWithPower);
    case PowerEvent::SWITCH_TO_ON:
        return manager->GetState(atex ? PowerStateId::OnAtex : PowerStateId::On);
    case PowerEvent::SWITCH_TO_STANDBY:
        // The entry action is not repeated, so asking for stand-by twice does not suspend twice.
        return self;
    case PowerEvent::SWITCH_TO_POWER_OFF:
        return manager->GetState(PowerStateId::PowerOff);
    case PowerEvent::SWITCH_TO_POWER_OFF_WITH_POWER:
        return manager->GetState(PowerStateId::PowerOffWithPower);
    default:
        return nullptr;
    }
}

}  // namespace

const PowerState* PowerStateStandbyWithPower::OnEvent(const PowerEvent& event,
                                                      const PowerStateManager* manager) const
{
    const PowerState* next = StandbyWithPowerEvent(this, event, manager, false);
    return next != nullptr ? next : Refuse(event);
}

void PowerStateStandbyWithPower::OnEnter(PowerStateManager* manager) const
{
    Charger(manager, &BatteryController::EnableCharging);
    Cpu(manager, &ICpuPowerManager::ResetToDefaultMode);
}

const PowerState* PowerStateStandbyWithPowerAtex::OnEvent(const PowerEvent& event,
                                                          const PowerStateManager* manager) const
{
    const PowerState* next = StandbyWithPowerEvent(this, event, manager, true);
    return next != nullptr ? next : Refuse(event);
}

const PowerState* PowerStateStandby::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    const PowerState* next = StandbyEvent(this, event, manager, false);
    return next != nullptr ? next : Refuse(event);
}

void PowerStateStandby::OnEnter(PowerStateManager* manager) const
{
    Charger(manager, &BatteryController::EnterLowPowerMode);
    Cpu(manager, &ICpuPowerManager::EnablePowerSavingMode);
    // Comes last because it suspends the machine: charger and CPU must already be in their low
    // modes. Event listeners are told after it returns.
    if (const auto powerManager = manager->GetPowerManager()) {
        powerManager->StandBy();
    }
}

const PowerState* PowerStateStandbyAtex::OnEvent(const PowerEvent& event, const PowerStateManager* manager) const
{
    const PowerState* next = StandbyEvent(this, event, manager, true);
    return next != nullptr ? next : Refuse(event);
}

// --- power-off ------------------------------------------------------------------

void PowerStatePowerOff::OnEnter(PowerStateManager* manager) const
{
    Charger(manager, &BatteryController::EnterLowPowerMode);
    // Without a power manager the machine just stays in this state; with one, PowerOff starts the
    // shut-down and a false result triggers the way back.
    const auto powerManager = manager->GetPowerManager();
    // A shut-down that failed must not leave a machine that refuses every event.
    if (powerManager && !powerManager->PowerOff()) {
        manager->ReturnToOn();
    }
}

const PowerState* PowerStatePowerOffWithPower::OnEvent(const PowerEvent& event,
                                                       const PowerStateManager* manager) const
{
    switch (event) {
    case PowerEvent::SWITCH_TO_ON:
        return manager->GetState(PowerStateId::On);
    case PowerEvent::SWITCH_TO_POWER_OFF:
        return manager->GetState(PowerStateId::PowerOff);
    default:
        return Refuse(event);
    }
}

void PowerStatePowerOffWithPower::OnEnter(PowerStateManager* manager) const
{
    // No shut-down is started here: the program keeps running, with charging enabled and the CPU
    // saving power, and can go back to on.
    Charger(manager, &BatteryController::EnableCharging);
    Cpu(manager, &ICpuPowerManager::EnablePowerSavingMode);
}

// --- manager --------------------------------------------------------------------

PowerStateManager::PowerStateManager()
{
    // One object per state, created once and stored at the index of its id. InvokeTransition
    // compares states by address, so there must not be a second instance. An id without an entry
    // would make GetState return null, which looks like a refusal.
    states_[static_cast<unsigned>(PowerStateId::On)] = std::make_unique<PowerStateOn>();
    states_[static_cast<unsigned>(PowerStateId::OnSampling)] = std::make_unique<PowerStateOnSampling>();
    states_[static_cast<unsigned>(PowerStateId::OnCalibrating)] = std::make_unique<PowerStateOnCalibrating>();
    states_[static_cast<unsigned>(PowerStateId::Selftest)] = std::make_unique<PowerStateSelftest>();
    states_[static_cast<unsigned>(PowerStateId::StandbyWithPower)] = std::make_unique<PowerStateStandbyWithPower>();
    states_[static_cast<unsigned>(PowerStateId::Standby)] = std::make_unique<PowerStateStandby>();
    states_[static_cast<unsigned>(PowerStateId::PowerOff)] = std::make_unique<PowerStatePowerOff>();
    states_[static_cast<unsigned>(PowerStateId::PowerOffWithPower)] = std::make_unique<PowerStatePowerOffWithPower>();
    states_[static_cast<unsigned>(PowerStateId::OnAtex)] = std::make_unique<PowerStateOnAtex>();
    states_[static_cast<unsigned>(PowerStateId::OnSamplingAtex)] = std::make_unique<PowerStateOnSamplingAtex>();
    states_[static_cast<unsigned>(PowerStateId::SelftestAtex)] = std::make_unique<PowerStateSelftestAtex>();
    states_[static_cast<unsigned>(PowerStateId::StandbyWithPowerAtex)] =
        std::make_unique<PowerStateStandbyWithPowerAtex>();
    states_[static_cast<unsigned>(PowerStateId::StandbyAtex)] = std::make_unique<PowerStateStandbyAtex>();
}

PowerStateManager::~PowerStateManager() = default;

const PowerState* PowerStateManager::GetState(PowerStateId id) const
{
    // The index is not checked. The caller gets a borrowed pointer that lives as long as the
    // manager.
    return states_[static_cast<unsigned>(id)].get();
}

void PowerStateManager::InitializeStateMachine(std::shared_ptr<PowerContext> context,
                                               std::shared_ptr<PowerManager> powerManager,
                                               unsigned minBatChargeCalibPercent, EquipmentSlot enableEquipment,
                                               EquipmentSlot disableEquipment)
{
    context_ = std::move(context);
    powerManager_ = powerManager;
    minBatChargeCalibPercent_ = minBatChargeCalibPercent;
    const bool atex = AtexModeEnabled(context_);
    // Set even without a context, so a state id can be read, while InvokeTransition refuses events
    // until there is a context.
    current_ = GetState(atex ? PowerStateId::OnAtex : PowerStateId::On);
    if (!context_) {
        LOG(ERROR) << "Failed because not context was provided.";
    } else {
        // The block must be in force before the entry action below, which may touch the charger.
        if (atex && context_->batteryController) {
            context_->batteryController->BlockChargerWrites();
        }
        current_->OnEnter(this);
    }
    enableEquipment_ = std::move(enableEquipment);
    disableEquipment_ = std::move(disableEquipment);
}

bool PowerStateManager::EnableEquipment() const
{
    // No slot means there is no equipment to switch, which counts as success; a blocked slot is
    // not called and counts as failure.
    if (enableEquipment_.empty()) {
        return true;
    }
    return !enableEquipment_.blocked() && enableEquipment_();
}

bool PowerStateManager::DisableEquipment() const
{
    if (disableEquipment_.empty()) {
        return true;
    }
    return !disableEquipment_.blocked() && disableEquipment_();
}

void PowerStateManager::ReturnToOn()
{
    // Called from inside the power-off entry action, where no event could lead out. The mode is
    // read afresh because PowerOff is shared by both sides.
    const bool atex = AtexModeEnabled(context_);
    current_ = GetState(atex ? PowerStateId::OnAtex : PowerStateId::On);
    LOG(ERROR) << "Changing power state: Returned to state " << current_->GetName();
    current_->OnEnter(this);
}

unsigned PowerStateManager::GetCurrentStateId() const
{
    return current_ != nullptr ? static_cast<unsigned>(current_->GetId()) : 0U;
}

bool PowerStateManager::InvokeTransition(const PowerEvent& event)
{
    if (current_ == nullptr) {
        LOG(ERROR) << "Failed to transition because current state is null!";
        return false;
    }
    LOG(TRACE) << "Changing power state: Current State: " << current_->GetName() << " - Incoming event " << event;
    if (!context_) {
        LOG(ERROR) << "Failed to transition because context was not initialized";
        return false;
    }
    // The state does its leaving work in this call, so equipment may already have been switched
    // although current_ still names the old state.
    const PowerState* next = current_->OnEvent(event, this);
    if (next == nullptr) {
        LOG(ERROR) << "Failed to transition because next state is null!";
        LOG(ERROR) << "Changing power state: Staying in current state: " << current_->GetName();
        return false;
    }
    if (next == current_) {
        LOG(INFO) << "Changing power state: Already in correct power state: " << next->GetName();
    } else {
        LOG(TRACE) << "Changing power state: Transition to state " << next->GetName();
        // Assigned before OnEnter, because the entry may itself set another state. On a failed
        // shut-down ReturnToOn changes PowerOff to On inside OnEnter; the comparison with next
        // then sees the difference and the event is reported as failed.
        current_ = next;
        next->OnEnter(this);
        if (current_ != next) {
            // The entry failed and the machine went back (a shut-down that did not happen).
            return false;
        }
    }
    // Sent last, so listeners find the new state already entered; refused events and failed
    // entries do not get here.
    powerEventSignal_(event);
    return true;
}

}  // namespace kesto
