/*
 * Drives the application controller from outside, through device signals, head signals, web calls
 * and the inactivity timer, and checks which domain, state, log line or audit row results. Most
 * tests request a change or emit a signal and then call Run, because the controller does such work
 * on the main loop and not inside the caller. What is read before Run is therefore the old
 * situation. A test that needs a domain fresh from its entry turns the loop once instead, since
 * several domains pass on by themselves. Tests that replace the components or leave the error
 * domain behind build a new controller first.
 */
#include <functional>

#include <gmock/gmock.h>

#include "CoreTestSupport.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// Writes the memory events it receives into the journal.
class MemoryProbeState : public ProbeState {
public:
    using ProbeState::ProbeState;
    void OnExternalMemoryRemoved() override { journalCopy->push_back("removed"); }
    void OnExternalMemoryPlugged() override { journalCopy->push_back("plugged"); }
    // The inherited constructors leave this null and both handlers dereference it unchecked, so it
    // has to be set before the state can receive a memory event.
    std::shared_ptr<Journal> journalCopy;
};

// Adds to the common fixture a table of closures that can enter a domain by name, and a counter
// that shows when a sampling record is destroyed.
class EventsTest : public CoreTest {
protected:
    std::shared_ptr<gas::CalibrationPoint> Point() { return std::make_shared<gas::CalibrationPoint>("A", 100.0F); }

    // Every domain of the catalogue, reached through the controller.
    std::vector<std::pair<std::string, std::function<void()>>> AllDomains()
    {
        int* ignored = &recordsDestroyed;
        // The closures keep this raw pointer, which belongs to the controller of the moment. After
        // MakeController the table must be built again, or its rows would call a destroyed
        // controller.
        AppController* c = controller.get();
        return {
            {"StartupWarnings", [c] { c->ChangeToDomainStartupWarnings(); }},
            {"Seal", [c] { c->ChangeToDomainSeal(); }},
            {"AppStart", [c] { c->ChangeToDomainAppStart(); }},
            {"Login", [c] { c->ChangeToDomainLogin(); }},
            {"MenuScreen", [c] { c->ChangeToDomainMenuScreen(); }},
            {"SamplingPrepare", [c] { c->ChangeToDomainSamplingPrepare(); }},
            {"SamplingRunning",
             [c, ignored] { c->ChangeToDomainSamplingRunning(std::make_unique<CountedRecord>(ignored)); }},
            {"SamplingRunningNonInteractive",
             [c, ignored] {
                 // The change below takes no record as an argument, so one is left with the
                 // controller first. The request stores the record before it asks the current
                 // domain, so it stays there even when that domain refuses.
                 c->RequestSamplingDomain("SamplingRunningNonInteractive", std::make_unique<CountedRecord>(ignored));
                 c->ChangeToDomainSamplingRunningNonInteractive();
             }},
            {"SamplingDone", [c, ignored] { c->ChangeToDomainSamplingDone(std::make_unique<CountedRecord>(ignored)); }},
            {"SamplingDoneNonInteractive",
             [c, ignored] { c->ChangeToDomainSamplingDoneNonInteractive(std::make_unique<CountedRecord>(ignored)); }},
            {"FlowCalibration", [this, c] { c->ChangeToDomainFlowCalibration(0, false, {Point()}); }},
            {"TimeCalibration", [c] { c->ChangeToDomainTimeCalibration(0, "pool.example"); }},
            {"LeakTest", [c] { c->ChangeToDomainLeakTest(); }},
            {"LeakTestNonInteractive", [c] { c->ChangeToDomainLeakTestNonInteractive(); }},
            {"ManualTimerCheck", [c] { c->ChangeToDomainManualTimerCheck(); }},
            {"CleaningMode", [c] { c->ChangeToDomainCleaningMode(); }},
            {"FlushModeState", [c] { c->ChangeToDomainFlushMode(); }},
            {"DumpDialog", [c] { c->ChangeToDomainDumpDialog(); }},
            {"ChangePassword", [c] { c->ChangeToDomainChangePassword(7); }},
            {"SimpleHeadInitialization", [c] { c->ChangeToDomainSimpleHeadInitialization(true); }},
            {"StandBy", [c] { c->ChangeToDomainStandBy(); }},
            {"PowerOff", [c] { c->ChangeToDomainPowerOff(0); }},
            {"Error", [c] { c->ChangeToDomainError(static_cast<kesto::ErrorCode>(-1)); }},
            {"HeadError", [c] { c->ChangeToDomainHeadError(gas::Exception{}); }},
        };
    }

    // Each CountedRecord gets this address and reports its destruction here. GoogleTest builds a
    // new fixture for each test, so the count starts at 0.
    int recordsDestroyed = 0;
};

// RequestDomain answers with nothing when the request is taken and with a text when it is refused.
// The text names the wanted domain, the current state and the current domain, in that order.
TEST_F(EventsTest, WebDomainRequestRefusedByTheStateGetsTheRefusalText)
{
    controller->Start("1.0");
    ASSERT_EQ(CurrentStateName(), "FlashWarning");

    const auto answer = controller->RequestDomain("LeakTest");

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "It is not possible to change to LeakTest from FlashWarning in StartupWarnings");
    EXPECT_TRUE(log.Contains("Web tried to change the domain to LeakTest from FlashWarning in StartupWarnings"));
    // Turning the loop shows that the refused request left no change pending behind it.
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
}

// Checks both busy queries in each domain with the head idle, unknown and measuring. The two sets
// differ in two names: StartupWarnings is busy but not for reports, SamplingDone is busy for
// reports only. SamplingRunningNonInteractive is in neither, so there only the head makes the
// instrument busy.
TEST_F(EventsTest, BusyTableHoldsForEveryDomainWithAnIdleHead)
{
    const std::set<std::string> busy = {"StartupWarnings", "SamplingRunning", "FlowCalibration",
                                        "TimeCalibration", "LeakTest",        "LeakTestNonInteractive",
                                        "FlushModeState",  "ManualTimerCheck", "HeadError"};
    const std::set<std::string> busyForReports = {"SamplingRunning", "SamplingDone", "FlowCalibration",
                                                  "TimeCalibration", "LeakTest",     "LeakTestNonInteractive",
                                                  "FlushModeState",  "ManualTimerCheck", "HeadError"};
    // Only the names are kept from this first table. Its closures point at the controller that the
    // loop below replaces.
    std::vector<std::string> names;
    for (const auto& row : AllDomains()) {
        names.push_back(row.first);
    }
    // A new row has to change this number, which is the moment to decide on both sets: a name in
    // neither set is expected not to be busy.
    ASSERT_EQ(names.size(), 24U);
    for (const std::string& name : names) {
        // A fresh controller each time, since the error domain refuses most changes.
        MakeController();
        for (const auto& [other, enter] : AllDomains()) {
            if (other == name) {
                enter();
            }
        }
        // Just the change: the application start passes on at once.
        kesto::testing::IterateOnce(false);
        // A full Run would fail here for HeadError too, because that domain goes on to Error by
        // itself.
        ASSERT_EQ(controller->GetCurrentDomainName(), name);
        head->state = gas::SimpleHeadState::Idle;
        EXPECT_EQ(controller->IsBusy(), busy.count(name) != 0) << name;
        EXPECT_EQ(controller->IsBusyForReports(), busyForReports.count(name) != 0) << name;
        head->state = std::nullopt;
        EXPECT_EQ(controller->IsBusy(), busy.count(name) != 0) << name << ": an unknown head state is no run";
        // A measuring head outweighs the table: even Login or MenuScreen, busy in neither set,
        // must now answer true to both queries.
        head->state = gas::SimpleHeadState::Measuring;
        EXPECT_TRUE(controller->IsBusy()) << name;
        EXPECT_TRUE(controller->IsBusyForReports()) << name;
        // The head belongs to the fixture and outlives each controller. Left measuring, it would
        // break the StandBy row, since stand-by is refused while the head runs.
        head->state = gas::SimpleHeadState::Idle;
    }
}

TEST_F(EventsTest, DomainAndStateTestsCompareExactNames)
{
    controller->ChangeToDomainLeakTest();
    Run();
    EXPECT_TRUE(controller->IsInDomainLeakTest());
    EXPECT_FALSE(controller->IsInDomainFlushMode());
    EXPECT_TRUE(controller->IsInState("PrepareLeakTest"));
    // Differs from the name above only in its first letter, so a comparison that ignores case
    // would fail here.
    EXPECT_FALSE(controller->IsInState("prepareLeakTest"));
    // The flush switches the head on first: its subroutine is current then.
    controller->ChangeToDomainFlushMode();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");
    // The test looks at the current domain alone. The flush waits below its subroutine and does
    // not count as the domain the controller is in.
    EXPECT_FALSE(controller->IsInDomainFlushMode());
    EXPECT_FALSE(controller->IsInDomainLeakTest());
    controller->ChangeToDomainPowerOff(1);
    Run();
    EXPECT_TRUE(controller->IsInDomainPowerOff());
    EXPECT_FALSE(controller->IsInDomainStartupWarnings());
}

TEST_F(EventsTest, InactivityTimeoutInTheMenuIsAuditedAndEntersStandBy)
{
    controller->ChangeToDomainMenuScreen();
    Run();
    // Without a running timer the advance below would pass without a timeout, and the failure
    // would show only later.
    ASSERT_TRUE(timer->IsEnabled());

    // Ten seconds beyond the limit lets the timer expire once. The change to stand-by that follows
    // is only carried out by Run.
    mainloop->Advance(kInactivityTimeout + 10s);
    Run();

    ASSERT_EQ(InactivityTimeouts(), 1);
    // The count above was asserted, so the list is not empty here. The timeout's row is expected
    // to be the last one, with nothing written after it on the way into stand-by.
    const auto& entry = audit->Entries().back();
    EXPECT_EQ(entry.category, 5);
    EXPECT_FALSE(entry.hasParameter);
    EXPECT_EQ(controller->GetCurrentDomainName(), "StandBy");
}

// Calls the handler directly in a busy domain, so the result does not depend on when the timer
// itself would expire. An ignored timeout leaves no audit row and no domain change, only a log
// line.
TEST_F(EventsTest, InactivityTimeoutWhileBusyIsIgnoredAndRestartsTheTimer)
{
    controller->ChangeToDomainLeakTest();
    Run();
    mainloop->Advance(50s);

    controller->OnInactivityTimeout();
    Run();

    EXPECT_TRUE(log.Contains("Ignoring inactivity timeout while instrument is busy"));
    EXPECT_EQ(InactivityTimeouts(), 0);
    EXPECT_EQ(controller->GetCurrentDomainName(), "LeakTest");
    // Restarted: 50 s later the measurement is not yet over.
    mainloop->Advance(50s);
    Run();
    // By now 100 s have passed, 50 before the direct call and 50 after it. The count of 1 is that
    // call's own line, so the timer has not added a second one.
    EXPECT_EQ(log.Count("Ignoring inactivity timeout"), 1);
}

TEST_F(EventsTest, MemoryStickPlugAndRemovalThroughTheDeviceManager)
{
    auto domain = Regular("A");
    // Enter takes the ownership, so the pointer is fetched before the move. It stays valid while
    // this domain is current, which holds to the end of the test.
    auto* raw = domain.get();
    Enter(std::move(domain));
    auto state = std::make_unique<MemoryProbeState>(components, raw, "A2", journal);
    state->journalCopy = journal;
    raw->ChangeState(std::move(state));
    Run();
    const auto devices = components->GetDeviceManager();

    // Busy by its head: a plug is ignored, a removal passes.
    head->state = gas::SimpleHeadState::Measuring;
    // Entering the domain and its states has already written to the journal, and ElementsAre
    // accepts no extra entries.
    journal->clear();
    // Both signals are sent before the loop turns. Of the two only the removal may reach the
    // state, so the journal holds one entry and the plug leaves a log line.
    devices->MemoryStickConnectionChanged.Emit(true);
    devices->MemoryStickConnectionChanged.Emit(false);
    Run();
    EXPECT_THAT(*journal, ::testing::ElementsAre("removed"));
    EXPECT_TRUE(log.Contains("Ignoring memory plug while instrument is busy"));

    head->state = gas::SimpleHeadState::Idle;
    journal->clear();
    devices->MemoryStickConnectionChanged.Emit(true);
    Run();
    EXPECT_THAT(*journal, ::testing::ElementsAre("plugged"));
}

// Here the state does not override the plug handler as the probe state above does. The dump dialog
// is a subroutine, so the menu is paused beneath it and the paused count is 1.
TEST_F(EventsTest, PlugIntoAnOrdinaryStateOpensTheDumpDialog)
{
    controller->ChangeToDomainMenuScreen();
    Run();
    components->GetDeviceManager()->MemoryStickConnectionChanged.Emit(true);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "DumpDialog");
    EXPECT_EQ(controller->GetPausedDomainCount(), 1U);
}

TEST_F(EventsTest, TypeCPowerButtonAndHeadSignalsReachTheState)
{
    controller->ChangeToDomainLogin();
    Run();
    components->GetDeviceManager()->TypeCChanged.Emit();
    Run();
    EXPECT_EQ(powerManager->powerInputUpdates, 1);

    controller->OnPowerButtonPressed();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");

    gas::SimpleHeadCommandsSim commands(mainloop, nullptr, nullptr, nullptr);
    controller->ConnectSimpleHeadCommands(commands);
    // The head's exception carries a type and a device state but no error code of the application.
    // The controller turns it into the error domain with the code -82047.
    commands.ExceptionReceived.Emit(gas::Exception{Head::ExceptionType(27), Head::DeviceState(3), "agar", std::nullopt});
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -82047);

    // The error domain refuses a second error, so the next signal needs a fresh controller to show
    // its effect. The old one's connections to the same commands object end with it.
    MakeController();
    controller->ConnectSimpleHeadCommands(commands);
    commands.ErrorOccurred.Emit(static_cast<kesto::ErrorCode>(-82047));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -82047);
}

// Both signals are emitted while the controller still lives, and it is destroyed before the loop
// turns. Whatever they queued must notice that its target is gone instead of calling into it.
TEST_F(EventsTest, SlotsOfADestroyedControllerDoNotRun)
{
    gas::SimpleHeadCommandsSim commands(mainloop, nullptr, nullptr, nullptr);
    controller->ConnectSimpleHeadCommands(commands);
    commands.ErrorOccurred.Emit(static_cast<kesto::ErrorCode>(-1));
    components->GetDeviceManager()->MemoryStickConnectionChanged.Emit(true);
    controller.reset();
    Run();  // nothing to reach; must not crash
    SUCCEED();
}

// In the initial state with no job the head is free. A running asynchronous job is enough by
// itself to make it count as in use, without any change of domain.
TEST_F(EventsTest, HeadInUseByAnAsyncJobOrByTheState)
{
    EXPECT_FALSE(controller->IsSimpleHeadInUse());
    head->asyncJobRunning = true;
    EXPECT_TRUE(controller->IsSimpleHeadInUse());
}

TEST_F(EventsTest, FlowCalibrationProgressFromDomainStateAndProcedure)
{
    // Outside a flow calibration the query still answers, with zeros and an empty name, so a
    // caller need not check the domain first.
    EXPECT_EQ(controller->GetFlowCalibrationProgress().status, 0);
    const auto outside = controller->GetFlowCalibrationProgress();
    EXPECT_EQ(outside.calibrationType, 0);
    EXPECT_EQ(outside.currentProcedure, "");
    EXPECT_EQ(outside.currentStep, 0);
    EXPECT_EQ(outside.stepCount, 0);

    const settings::configuration::SimpleHeadController section;
    auto procedure =
        std::make_shared<gas::CalibrationProcedure>(section, nullptr, nullptr, nullptr, mainloop, nullptr, nullptr);
    // The procedure can only be reached through the components, so a new set is built around it.
    // MakeController has to follow, because the present controller still holds the former set.
    AppComponents::Members members;
    members.mainloop = mainloop;
    members.powerManager = powerManager;
    members.simpleHeadController = head;
    members.audittrailWriter = audit;
    members.calibrationProcedure = procedure;
    components = std::make_shared<AppComponents>(std::move(members));
    MakeController();

    controller->ChangeToDomainFlowCalibration(1, false, {Point()});
    Run();
    // The cast to a reference throws if another domain is current, so the test stops here and not
    // in a later call. The reference is good only until that domain is left.
    auto& domain = dynamic_cast<StateDomainFlowCalibration&>(controller->GetCurrentDomain());
    // The status is kept by the domain and reported as it stands: 3 goes in and 3 comes out,
    // without a turn of the loop.
    domain.SetCalibrationStatus(3);
    auto preset = controller->GetFlowCalibrationProgress();
    EXPECT_EQ(preset.status, 3);
    EXPECT_EQ(preset.calibrationType, 0) << "the preset state gives no calibration type";
    EXPECT_EQ(preset.currentProcedure, "");

    // With the head on, the run starts its procedure as it is entered: one turn
    // of the loop, before the first step runs.
    head->power->state = SimpleHeadPowerStateId::Ready;
    domain.ChangeToStateRunFlowCalibration();
    // FALSE keeps the call from blocking when nothing is ready. Run could carry the procedure past
    // the point that is checked next.
    g_main_context_iteration(nullptr, FALSE);
    const auto running = controller->GetFlowCalibrationProgress();
    // Entering the run replaces the 3 set by hand above with 1.
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(running.currentProcedure, procedure->GetName());
    EXPECT_EQ(running.currentStep, 0) << "a procedure that cannot run is at step 0 of 0";
    EXPECT_EQ(running.stepCount, 0);
    controller->ChangeToDomainMenuScreen();
    Run();
}

TEST_F(EventsTest, TimeCalibrationProgressIsStepZeroOfOne)
{
    // Before the domain is entered there are no steps at all. Inside it the whole calibration
    // counts as a single step, so the same field goes from 0 to 1.
    EXPECT_EQ(controller->GetTimeCalibrationProgress().stepCount, 0);
    // A powered head: the run needs no head initialisation first.
    head->power->state = SimpleHeadPowerStateId::Ready;
    controller->ChangeToDomainTimeCalibration(1, "ntp.example");
    Run();
    const auto progress = controller->GetTimeCalibrationProgress();
    EXPECT_EQ(progress.status, 1);
    EXPECT_EQ(progress.currentProcedure, "TimeCalibration");
    EXPECT_EQ(progress.currentStep, 0);
    EXPECT_EQ(progress.stepCount, 1);
    dynamic_cast<StateDomainTimeCalibration&>(controller->GetCurrentDomain()).SetCalibrationStatus(2);
    EXPECT_EQ(controller->GetTimeCalibrationProgress().status, 2);
}

// The controller has room for one waiting record. The first request is refused by the startup
// domain but its record stays, so the counter reads 0. Storing the second record destroys the
// first and the counter reads 1, while the second goes on waiting.
TEST_F(EventsTest, SecondWebSamplingRequestDestroysTheFirstRecord)
{
    controller->RequestSamplingDomain("SamplingRunningNonInteractive",
                                      std::make_unique<CountedRecord>(&recordsDestroyed));
    EXPECT_EQ(recordsDestroyed, 0) << "a refused request keeps the record waiting";
    controller->RequestSamplingDomain("SamplingRunningNonInteractive",
                                      std::make_unique<CountedRecord>(&recordsDestroyed));
    EXPECT_EQ(recordsDestroyed, 1);
}

// The controller asks the current state for each answer, and the startup state takes none of these
// calls. A refused time calibration start ends there: the controller holds a start back only once
// the state has taken it.
TEST_F(EventsTest, WebForwardersAnswerWithTheStateDefaults)
{
    // Any value but 0 will do. It shows that a refused call overwrites the caller's id, so that no
    // old number can pass for an opened session.
    user::SessionId session = 99;
    EXPECT_EQ(controller->OnWebOpenSession(&session, {}), 10024);
    EXPECT_EQ(session, 0U);
    // The controller ends a session itself only if that session is logged in. Session 1 is not, so
    // the state's code comes back unchanged.
    EXPECT_EQ(controller->OnWebLogOut(1), 10391);
    EXPECT_EQ(controller->OnWebSetNewPassword(1, "a", "b"), 10670);
    EXPECT_FALSE(controller->OnWebStartTimeCalibration(0, "ntp.example"));
    EXPECT_FALSE(controller->OnWebUnseal());
    EXPECT_EQ(controller->GetLoginReadyState(), 0);
    EXPECT_EQ(controller->GetLogoutReadyState(), 0);
}

// The query reads and clears in one call. One request therefore gives true once and false from
// then on, and whoever asks first uses it up.
TEST(GlobalStatusTest, FlagsStartClearedAndTheRefreshQueryClearsItsFlag)
{
    GlobalStatus status;
    EXPECT_FALSE(status.clockWarning);
    EXPECT_FALSE(status.flashWarning);
    EXPECT_FALSE(status.TakeRefreshRequest()) << "the first query after start";
    status.RequestRefresh();
    EXPECT_TRUE(status.TakeRefreshRequest());
    EXPECT_FALSE(status.TakeRefreshRequest());
}

}  // namespace
}  // namespace korvan::core::testing
