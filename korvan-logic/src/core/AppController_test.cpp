/*
 * Checks the rules by which the controller moves between domains. A request is only noted at
 * first, and the main loop later exits the old domain, swaps it and enters the new one, so most
 * tests request, call Run and then look. One change can be pending at a time, and what happens to
 * a second one depends on its rank. Subroutine domains pause the one below on a stack and give it
 * back on return, while a regular domain empties that stack. Probe domains write each step to a
 * shared journal, which shows the exact order.
 */
#include "korvan-logic/core/AppController.h"

#include <functional>

#include <gmock/gmock.h>

#include "CoreTestSupport.h"
#include "korvan-logic/core/domains/StateDomainError.h"
#include "korvan-logic/core/domains/StateDomainPowerOff.h"
#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"
#include "korvan-logic/core/states/ErrorStates/AppStateError.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ControllerTest = CoreTest;

// Before Start a placeholder state is already current, so the getters can be used on a new
// controller. Start enters the first real state inside the call, unlike an ordinary change, and
// therefore no Run comes before the checks.
TEST_F(ControllerTest, StartWritesTheSwitchOnEntryAndEntersStartupWarningsAtOnce)
{
    freeFlash = 1U << 30;
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
    EXPECT_EQ(CurrentStateName(), "StartupDummy");
    EXPECT_TRUE(controller->HasCurrentState());

    controller->Start("4.2.1");

    EXPECT_EQ(CurrentStateName(), "FlashWarning");
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].category, 5);
    EXPECT_EQ(audit->Entries()[0].message, "Instrument switched on");
    EXPECT_EQ(audit->Entries()[0].parameter, "4.2.1");
    EXPECT_TRUE(log.Contains("***************************** Application Start *****************************"));
    Run();
    // Still one row: turning the loop must not write the switch-on a second time.
    EXPECT_EQ(audit->Entries().size(), 1U);
}

TEST_F(ControllerTest, ExitSwapAndEntryRunOnTheLoopNeverInsideTheCaller)
{
    Enter(Regular("A"));
    journal->clear();

    EXPECT_TRUE(controller->ChangeDomain(Regular("B")));

    // The request is accepted, yet nothing has run. The caller may be a state of the very domain
    // that is to be destroyed, so it must be able to finish first.
    EXPECT_THAT(*journal, IsEmpty());
    EXPECT_EQ(controller->GetCurrentDomainName(), "A");
    Run();
    // The old state exits while its domain still exists, and both are destroyed before the new
    // state is built. A new state can therefore not rely on anything the old one owned.
    EXPECT_THAT(*journal, ElementsAre("exit A1", "destroy domain A", "destroy A1", "build B1", "enter B1"));
    EXPECT_EQ(controller->GetCurrentDomainName(), "B");
    EXPECT_TRUE(log.Contains("Changing domain: A -> B"));
}

TEST_F(ControllerTest, TwoRequestsInOneTurnEnterOnlyTheFirstAndLogTheSecond)
{
    Enter(Regular("A"));
    journal->clear();

    EXPECT_TRUE(controller->ChangeDomain(Regular("B")));
    // The variable has the base pointer type so that the call can bind to it directly. Passing a
    // pointer to a derived domain would create a converted temporary, and a refused domain would
    // be destroyed with that instead of staying here.
    std::unique_ptr<StateDomain> second = Regular("C");
    EXPECT_FALSE(controller->ChangeDomain(std::move(second)));
    ASSERT_NE(second, nullptr) << "a domain not taken stays with the caller";
    second.reset();
    Run();

    EXPECT_EQ(controller->GetCurrentDomainName(), "B");
    EXPECT_THAT(*journal, ::testing::Not(::testing::Contains("enter C1")));
    EXPECT_TRUE(log.Contains("Changing domain: Dropped request for C because the change to B is pending"));

    // The operations of the controller drop the same way.
    controller->ChangeToDomainMenuScreen();
    controller->ChangeToDomainLogin();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    EXPECT_EQ(CurrentStateName(), "MenuScreen");
    EXPECT_TRUE(log.Contains("Dropped request for Login because the change to MenuScreen is pending"));

    // Once carried out, the next request is taken again.
    controller->ChangeToDomainLogin();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Login");
}

TEST_F(ControllerTest, RequestFromTheOldDomainsExitIsDropped)
{
    Enter(Regular("A"));
    // The hook runs in the middle of the change to B, which still counts as pending then. A
    // request made on exit is thus a second one and is dropped, even though the loop is already at
    // work. The cast holds because Regular domains have probe states.
    std::static_pointer_cast<ProbeState>(controller->GetCurrentState())->onExit = [this]() {
        controller->ChangeToDomainSeal();
    };
    controller->ChangeDomain(Regular("B"));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "B");
    EXPECT_TRUE(log.Contains("Dropped request for Seal because the change to B is pending"));
}

// Pending changes have three ranks. An ordinary one gives way to an error or a head error, and an
// error gives way to power-off. A request that does not outrank the pending one is dropped and
// logged.
TEST_F(ControllerTest, ErrorAndPowerOffTakeThePlaceOfAPendingOrdinaryChange)
{
    controller->ChangeToDomainMenuScreen();
    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-93755));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetCurrentState()->GetErrorCode(), -93755);
    EXPECT_TRUE(log.Contains("Changing domain: Error replaces the pending change to MenuScreen"));

    // A head error is no ordinary request either.
    MakeController();
    controller->ChangeToDomainSamplingPrepare();
    controller->ChangeToDomainHeadError(gas::Exception{});
    // Comes after the head error and ranks lower, so it is dropped. SamplingPrepare, which came
    // before it, has already been replaced.
    controller->ChangeToDomainMenuScreen();
    Run();
    // The head-error domain passes the exception on to the error domain.
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -82047);

    // Power-off outranks a pending error; an error does not displace power-off.
    MakeController();
    // Of these four requests the second replaces the first, and the last two are dropped, so a
    // single change to PowerOff is left for the loop.
    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-1));
    controller->ChangeToDomainPowerOff(1);
    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-2));
    controller->ChangeToDomainMenuScreen();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");
    EXPECT_TRUE(log.Contains("Changing domain: PowerOff replaces the pending change to Error"));
    EXPECT_TRUE(log.Contains("Dropped request for Error because the change to PowerOff is pending"));
}

// Refusal differs from dropping: it depends on the current domain and not on a pending change. A
// further error and a head error are refused as well, so the first error stays on display.
TEST_F(ControllerTest, ErrorDomainRefusesEveryDomainButPowerOffAndStartupWarnings)
{
    const gas::Exception exception{Head::ExceptionType(7), Head::DeviceState(2), "overheated", std::nullopt};
    const auto point = std::make_shared<gas::CalibrationPoint>("A", 100.0F);
    struct Row {
        std::string name;
        std::function<void(AppController&)> request;
    };
    const std::vector<Row> refused = {
        {"Seal", [](AppController& c) { c.ChangeToDomainSeal(); }},
        {"AppStart", [](AppController& c) { c.ChangeToDomainAppStart(); }},
        {"Login", [](AppController& c) { c.ChangeToDomainLogin(); }},
        {"MenuScreen", [](AppController& c) { c.ChangeToDomainMenuScreen(); }},
        {"SamplingPrepare", [](AppController& c) { c.ChangeToDomainSamplingPrepare(); }},
        {"FlowCalibration", [point](AppController& c) { c.ChangeToDomainFlowCalibration(0, false, {point}); }},
        {"TimeCalibration", [](AppController& c) { c.ChangeToDomainTimeCalibration(1, "ntp.example"); }},
        {"LeakTest", [](AppController& c) { c.ChangeToDomainLeakTest(); }},
        {"LeakTestNonInteractive", [](AppController& c) { c.ChangeToDomainLeakTestNonInteractive(); }},
        {"ManualTimerCheck", [](AppController& c) { c.ChangeToDomainManualTimerCheck(); }},
        {"CleaningMode", [](AppController& c) { c.ChangeToDomainCleaningMode(); }},
        {"FlushModeState", [](AppController& c) { c.ChangeToDomainFlushMode(); }},
        {"DumpDialog", [](AppController& c) { c.ChangeToDomainDumpDialog(); }},
        {"ChangePassword", [](AppController& c) { c.ChangeToDomainChangePassword(5); }},
        {"SimpleHeadInitialization", [](AppController& c) { c.ChangeToDomainSimpleHeadInitialization(false); }},
        {"StandBy", [](AppController& c) { c.ChangeToDomainStandBy(); }},
        {"HeadError", [exception](AppController& c) { c.ChangeToDomainHeadError(exception); }},
        {"Error", [](AppController& c) { c.ChangeToDomainError(static_cast<kesto::ErrorCode>(-5)); }},
        {"SamplingRunning",
         [](AppController& c) { c.ChangeToDomainSamplingRunning(std::make_unique<WritableSamplingStatus>()); }},
        {"SamplingDone",
         [](AppController& c) { c.ChangeToDomainSamplingDone(std::make_unique<WritableSamplingStatus>()); }},
    };

    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-82001));
    Run();
    // Holding the shared pointer keeps the state alive, so a newly built state could not get the
    // same address. Equality below therefore means that the state was never left.
    const auto errorState = controller->GetCurrentState();
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        // Each row expects exactly one refusal line, and lines of earlier rows must not count.
        log.Clear();
        row.request(*controller);
        Run();
        EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
        EXPECT_EQ(controller->GetCurrentState(), errorState) << "the error state stays current";
        EXPECT_EQ(log.Count("Changing domain: Refused because error domain is active. tried to go to " + row.name), 1);
    }

    // The same controller still takes this change after all the refusals, so none of them left
    // anything pending.
    controller->ChangeToDomainPowerOff(0);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");

    // Power-off has ended the error domain, so the second permitted way out needs an error of its
    // own to start from.
    MakeController();
    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-82001));
    Run();
    controller->ChangeToDomainStartupWarnings();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
}

// The menu request is dropped because the head error is pending. The head-error domain then asks
// for the error domain by itself, and one Run carries out both changes.
TEST_F(ControllerTest, HeadErrorDomainEndsInTheErrorDomainAheadOfAnOrdinaryRequest)
{
    controller->ChangeToDomainHeadError(gas::Exception{Head::ExceptionType(29), Head::DeviceState(3), "lid", std::nullopt});
    controller->ChangeToDomainMenuScreen();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -82047);
}

TEST_F(ControllerTest, SubroutineIsPushedAndPoppedWithTheLowerStateRestored)
{
    auto* lower = Enter(Regular("A"));
    lower->ChangeToProbeState("A2");
    Run();
    // Kept to show that the return brings back this very object and not a new state of the same
    // name.
    const auto lowerState = controller->GetCurrentState();
    journal->clear();

    auto* sub = Enter(Subroutine("S"));
    // The lower state is paused, with no exit and no destruction, so it keeps its data while the
    // subroutine runs.
    EXPECT_THAT(*journal, ElementsAre("pause A2", "build S1", "enter S1"));
    EXPECT_EQ(controller->GetPausedDomainCount(), 1U);
    EXPECT_TRUE(log.Contains("Changing domain: Push domain A onto domain stack"));
    journal->clear();

    sub->ReturnToLastDomain();
    // A return waits for the loop like any other change, so the subroutine's code can run to its
    // end after asking for it.
    EXPECT_THAT(*journal, IsEmpty());
    Run();

    // The subroutine is fully gone before the lower state hears of it. That state gets a reenter
    // and no second enter, so work that must be repeated after a pause belongs there.
    EXPECT_THAT(*journal, ElementsAre("exit S1", "destroy domain S", "destroy S1", "reenter A2"));
    EXPECT_EQ(controller->GetCurrentDomainName(), "A");
    EXPECT_EQ(controller->GetCurrentState(), lowerState);
    EXPECT_EQ(controller->GetPausedDomainCount(), 0U);
    EXPECT_TRUE(log.Contains("Changing domain: Returning from subroutine domain: S -> A"));
    EXPECT_TRUE(log.Contains("Changing state: Reentering A2 of domain: A"));
}

TEST_F(ControllerTest, SubroutinesNestAndARegularDomainClearsThePausedOnesWithoutExit)
{
    Enter(Regular("A"));
    Enter(Subroutine("S"));
    Enter(Subroutine("T"));
    // A and S are paused and T is current, which makes two. The current domain is not counted.
    EXPECT_EQ(controller->GetPausedDomainCount(), 2U);
    EXPECT_THAT(*journal, ::testing::Contains("pause S1"));
    journal->clear();

    // Only T, the current one, is exited. A and S are destroyed while paused and get no exit call,
    // so a state must not leave necessary cleanup to its exit alone.
    Enter(Regular("B"));

    EXPECT_EQ(controller->GetPausedDomainCount(), 0U);
    EXPECT_TRUE(log.Contains("Changing domain: Clearing stack"));
    EXPECT_THAT(*journal, ::testing::Contains("exit T1"));
    EXPECT_THAT(*journal, ::testing::Not(::testing::Contains("exit A1")));
    EXPECT_THAT(*journal, ::testing::Not(::testing::Contains("exit S1")));
    EXPECT_THAT(*journal, ::testing::Contains("destroy domain A"));
    EXPECT_THAT(*journal, ::testing::Contains("destroy domain S"));
}

TEST_F(ControllerTest, TwoReturnsPopTwoDomainsAndAReturnWithNothingBelowRestartsAtTheSeal)
{
    Enter(Regular("A"));
    Enter(Subroutine("S"));
    auto* top = Enter(Subroutine("T"));

    top->ReturnToLastDomain();
    // Returns are counted and not merged. The first takes T off and the second takes S off, which
    // leaves A. Both calls are made before the loop turns, while T still exists.
    top->ReturnToLastDomain();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "A");
    EXPECT_EQ(controller->GetPausedDomainCount(), 0U);

    // A was reached by an ordinary change and nothing is paused below it. The controller then does
    // not stay where it is but starts over at the seal.
    controller->ReturnToLastDomain();
    Run();
    EXPECT_TRUE(log.Contains("Changing domain: Cannot return from subroutine domain A. Restart"));
    EXPECT_TRUE(log.Contains("Changing domain: A -> Seal"));
}

TEST_F(ControllerTest, ReturnAskedWithAPendingChangeFollowsThatChange)
{
    Enter(Regular("A"));
    auto* sub = Enter(Subroutine("S"));

    // A state of the subroutine leaves it for another domain and returns in
    // the same turn: the change wins and nothing restarts.
    sub->ChangeToDomainMenuScreen();
    sub->ReturnToLastDomain();
    Run();

    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    EXPECT_FALSE(log.Contains("Cannot return"));
    EXPECT_TRUE(log.Contains("Return from subroutine domain dropped, a domain change to MenuScreen came first"));

    // A return asked for before the change is carried out first; the change follows.
    Enter(Regular("B"));
    sub = Enter(Subroutine("U"));
    // Now the order is reversed. U is taken off first and B is current again for a moment, then
    // the login replaces B. Both requests are honoured, and the order in which they were made
    // decides.
    sub->ReturnToLastDomain();
    sub->ChangeToDomainLogin();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Login");
    EXPECT_EQ(controller->GetPausedDomainCount(), 0U);
}

TEST_F(ControllerTest, InactivityTimerFollowsTheDomainFlagAndTheSubroutineRestoresIt)
{
    Enter(Regular("Off", false));
    EXPECT_FALSE(timer->IsEnabled());
    Enter(Regular("On", true));
    EXPECT_TRUE(timer->IsEnabled());

    // A change into a domain whose flag matches leaves the timer alone.
    log.Clear();
    Enter(Regular("On2", true));
    EXPECT_TRUE(timer->IsEnabled());
    // Both lines must be missing: a timer that was switched off and on again would also be enabled
    // at the end, but would have lost the time already counted.
    EXPECT_FALSE(log.Contains("Enable Inactivity Timer"));
    EXPECT_FALSE(log.Contains("Disable Inactivity Timer"));

    // Requested while the timer was off: the return switches it off again,
    // although the subroutine's own flag switched it on.
    Enter(Regular("Off2", false));
    auto* sub = Enter(Subroutine("S", true));
    EXPECT_TRUE(timer->IsEnabled());
    sub->ReturnToLastDomain();
    // Looked at before the loop turns: the request itself puts the timer back, while S is still
    // the current domain. The check after Run shows that reentering Off2 does not change it again.
    EXPECT_FALSE(timer->IsEnabled());
    Run();
    EXPECT_FALSE(timer->IsEnabled());
    EXPECT_EQ(controller->GetCurrentDomainName(), "Off2");
}

// Only a head known to be running blocks stand-by. An unknown state does not, so a head that gives
// no answer cannot keep the instrument awake.
TEST_F(ControllerTest, StandByIsRefusedWhileTheHeadRunsAndGoesAheadWhenItsStateIsUnknown)
{
    Enter(Regular("A"));
    head->state = gas::SimpleHeadState::Measuring;
    controller->ChangeToDomainStandBy();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "A");
    EXPECT_TRUE(log.Contains("Stand-by is not allowed when the head is running"));

    head->state.reset();
    // This request is taken although the one before was refused, so a refusal does not occupy the
    // place of the pending change.
    controller->ChangeToDomainStandBy();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "StandBy");
    EXPECT_EQ(CurrentStateName(), "EnterStandBy");
}

TEST_F(ControllerTest, ErrorWithHeadExceptionCarriesCodeAndException)
{
    controller->ChangeToDomainErrorWithHeadException(gas::Exception{Head::ExceptionType(27), Head::DeviceState(3), "agar", std::nullopt});
    Run();
    auto& domain = dynamic_cast<StateDomainError&>(controller->GetCurrentDomain());
    EXPECT_EQ(domain.GetCode(), -82047);
    // Asserted and not just expected, because the next line reads through the optional.
    ASSERT_TRUE(domain.GetHeadException().has_value());
    // The exception is kept beside the code, so its text is still there for the error domain after
    // the conversion to -82047. The state reports the same code as its domain.
    EXPECT_EQ(domain.GetHeadException()->message, "agar");
    EXPECT_EQ(controller->GetCurrentState()->GetErrorCode(), -82047);
}

}  // namespace
}  // namespace korvan::core::testing
