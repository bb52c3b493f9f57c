/*
 * Drives the power state machine through a full table of states and events and checks what each
 * step leaves behind. For each pair a fresh PowerRig is walked from state 1 to the start state,
 * its traces are cleared, and one event is sent; the answer, state id, observer events, CPU modes,
 * audit messages and program runs are then compared with the table and with EntryActions. The
 * remaining tests follow the charger and the ATEX controller through PowerManager calls and check
 * how events are printed.
 */
#include "kesto-power/PowerStateManager.h"

#include <array>
#include <map>

#include <gtest/gtest.h>

#include "testing/PowerRig.h"

namespace kesto {
namespace {

using testing::PowerRig;
using E = PowerEvent;

// An event's number is its column in a row, so the enum order and the table heading must agree: ES
// is 3, EC is 5 and EA is 13.
constexpr int kEvents = 15;

// Next state id for each event 0..14 in each state; 0 is a refusal.
const std::map<unsigned, std::array<unsigned, kEvents>> kTransitions = {
    //      PA  PD  SS  ES  SC  EC  ST  ET  ON  SWP SB  PO  POP EA  DA
    {1, {{1, 1, 2, 0, 3, 0, 4, 0, 0, 5, 6, 7, 8, 9, 0}}},
    {2, {{2, 2, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    {3, {{3, 3, 0, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    {4, {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}}},
    {5, {{5, 6, 0, 0, 0, 0, 0, 0, 1, 5, 6, 7, 0, 0, 0}}},
    {6, {{5, 0, 0, 0, 0, 0, 0, 0, 1, 5, 6, 7, 8, 0, 0}}},
    {7, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    {8, {{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 7, 0, 0, 0}}},
    {9, {{0, 0, 10, 0, 0, 0, 11, 0, 0, 12, 13, 7, 0, 0, 1}}},
    {10, {{10, 10, 10, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
    {11, {{0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}}},
    {12, {{12, 13, 0, 0, 0, 0, 0, 0, 9, 12, 13, 7, 0, 0, 0}}},
    {13, {{12, 0, 0, 0, 0, 0, 0, 0, 9, 12, 13, 7, 8, 0, 0}}},
};

// Events that lead from the on state to each state.
const std::map<unsigned, std::vector<E>> kPaths = {
    {1, {}},
    {2, {E::START_SAMPLING}},
    {3, {E::START_CALIBRATION}},
    {4, {E::START_SELFTEST}},
    {5, {E::SWITCH_TO_STANDBY_WITH_POWER}},
    {6, {E::SWITCH_TO_STANDBY}},
    {7, {E::SWITCH_TO_POWER_OFF}},
    {8, {E::SWITCH_TO_POWER_OFF_WITH_POWER}},
    {9, {E::ENABLE_ATEX_MODE}},
    {10, {E::ENABLE_ATEX_MODE, E::START_SAMPLING}},
    {11, {E::ENABLE_ATEX_MODE, E::START_SELFTEST}},
    {12, {E::ENABLE_ATEX_MODE, E::SWITCH_TO_STANDBY_WITH_POWER}},
    {13, {E::ENABLE_ATEX_MODE, E::SWITCH_TO_STANDBY}},
};

// What the twins see when a state is entered; a twin acts as its normal state.
struct Entry {
    // Modes the fake CPU manager must record, in call order.
    std::vector<std::string> cpu;
    std::vector<std::string> audit;
    // When set, exactly one program run is expected on the runner.
    bool shutdown = false;
};

// Gives the traces expected on entering a state from a different one. Twins are mapped first, so
// 13 becomes 6 and expects "powersave" plus the standby message. The caller skips this for
// refusals and for steps that stay in the same state.
Entry EntryActions(unsigned id)
{
    static const std::map<unsigned, unsigned> kNormal = {{9, 1}, {10, 2}, {11, 4}, {12, 5}, {13, 6}};
    if (const auto found = kNormal.find(id); found != kNormal.end()) {
        id = found->second;
    }
    switch (id) {
    case 1:
        return {{}, {"Instrument switched powerstate to default mode"}};
    case 2:
    case 3:
        return {{"performance"}, {}};
    case 5:
        return {{"conservative"}, {}};
    case 6:
        return {{"powersave"}, {"Instrument switched to standby"}};
    case 7:
        return {{}, {"Instrument switched off"}, true};
    case 8:
        return {{"powersave"}, {}};
    default:
        // State 4 ends up here, and with it twin 11: entering a self-test leaves no CPU mode,
        // audit message or program run.
        return {};
    }
}

TEST(PowerStateMachineTest, EveryEventInEveryState)
{
    for (const auto& [start, row] : kTransitions) {
        for (int e = 0; e < kEvents; ++e) {
            const auto event = static_cast<PowerEvent>(e);
            SCOPED_TRACE(::testing::Message() << "state " << start << ", event " << e);
            // A new rig for each of the 13 x 15 = 195 cases keeps one case from influencing the
            // next.
            PowerRig rig;
            for (const E step : kPaths.at(start)) {
                ASSERT_TRUE(rig.stateManager->InvokeTransition(step));
            }
            ASSERT_EQ(start, rig.stateManager->GetCurrentStateId());
            // The walk to the start state leaves traces of its own, which must go before the event
            // under test is sent.
            rig.ClearTraces();

            const unsigned next = row[static_cast<std::size_t>(e)];
            EXPECT_EQ(next != 0, rig.stateManager->InvokeTransition(event));
            // A refused event leaves the state as it was and does not reach the observer.
            EXPECT_EQ(next != 0 ? next : start, rig.stateManager->GetCurrentStateId());
            EXPECT_EQ(next != 0 ? std::vector<E>{event} : std::vector<E>{}, rig.listener->events);

            Entry expected;
            // An accepted event that stays in its state, such as event 0 in state 2, is still
            // reported to the observer but runs no entry actions.
            if (next != 0 && next != start) {
                expected = EntryActions(next);
                // Ending sampling (2 to 1, 10 to 9) or calibration (3 to 1) first puts the CPU
                // back to "conservative"; the entry actions of the new state come after it.
                const bool leavesRun = (e == 3 && (start == 2 || start == 10)) || (e == 5 && start == 3);
                if (leavesRun) {
                    expected.cpu.insert(expected.cpu.begin(), "conservative");
                }
            }
            EXPECT_EQ(expected.cpu, rig.NewCpuModes());
            EXPECT_EQ(expected.audit, rig.Audit());
            EXPECT_EQ(expected.shutdown ? 1U : 0U, rig.runner->runs.size());
        }
    }
}

TEST(PowerStateMachineTest, EntryActionsSwitchTheCharger)
{
    PowerRig rig;
    EXPECT_TRUE(rig.controller->IsChargingEnabled());
    ASSERT_TRUE(rig.powerManager->StartCalibration());
    EXPECT_FALSE(rig.controller->IsChargingEnabled()) << "no charging while calibrating";
    ASSERT_TRUE(rig.powerManager->EndCalibration());
    EXPECT_TRUE(rig.controller->IsChargingEnabled());
    ASSERT_TRUE(rig.powerManager->SwitchToStandby());
    EXPECT_TRUE(rig.controller->GetStatus()->lowPowerMode);
    ASSERT_TRUE(rig.powerManager->SwitchToOn());
    EXPECT_FALSE(rig.controller->GetStatus()->lowPowerMode);
}

TEST(PowerStateMachineTest, AtexEventsBlockTheChargerBeforeTheLineAndUnblockAfter)
{
    PowerRig rig;
    ASSERT_TRUE(rig.powerManager->SwitchToAtexMode());
    EXPECT_TRUE(rig.context->atexController->IsAtexModeEnabled());
    // The fake charger refuses a charge current only while it is read-only, so the returned value
    // shows whether charging is blocked.
    EXPECT_FALSE(rig.charger->SetChargeCurrent(1.0F, false));
    ASSERT_TRUE(rig.powerManager->SwitchToNonAtexMode());
    EXPECT_FALSE(rig.context->atexController->IsAtexModeEnabled());
    EXPECT_TRUE(rig.charger->SetChargeCurrent(1.0F, false));
}

TEST(PowerEventTextTest, NamesTheEventsAndNumbersTheRest)
{
    std::ostringstream text;
    // Event 13 has no text of its own and is printed as a number, while its neighbour in the table
    // has a name.
    text << E::SWITCH_TO_POWER_OFF_WITH_POWER << "|" << E::ENABLE_ATEX_MODE;
    EXPECT_EQ("SWITCH_TO_POWER_OFF_WITH_POWER|Unknown PowerEvent: 13", text.str());
}

}  // namespace
}  // namespace kesto
