/*
 * Checks state changes, web requests and the skipped head initialization with probe states that
 * write their life cycle to a journal. A typical test enters a regular domain A, whose first state
 * is A1, asks for a change and runs the main loop before looking at the result. What is checked
 * before the loop runs shows which effects come at once and which are deferred. The table tests
 * make a new controller for each row, so no row inherits the domain of the one before.
 */
#include "korvan-logic/core/StateDomain.h"

#include <gmock/gmock.h>

#include "CoreTestSupport.h"

namespace korvan::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StateDomainTest = CoreTest;

TEST_F(StateDomainTest, FirstStateRequestOfATurnWinsAndRunsOnTheLoop)
{
    auto* domain = Enter(Regular("A"));
    // Drops the entries from building and entering A1, so the exact lists below start with the
    // requests.
    journal->clear();

    domain->ChangeToProbeState("A2");
    domain->ChangeToProbeState("A3");

    // Both states are built by the time they are requested, but A3 finds the slot taken and dies
    // at once, while A2 waits for the loop.
    EXPECT_THAT(*journal, ElementsAre("build A2", "build A3", "destroy A3"));
    EXPECT_EQ(CurrentStateName(), "A1");
    Run();
    EXPECT_THAT(*journal, ElementsAre("build A2", "build A3", "destroy A3", "exit A1", "enter A2", "destroy A1"));
    EXPECT_EQ(CurrentStateName(), "A2");
    EXPECT_TRUE(log.Contains("Changing state: A1 -> A2"));
    EXPECT_TRUE(log.Contains("Changing state: Entering first state A1 of new domain: A"));

    // The slot is free again after the change, so the same request that lost before now succeeds.
    domain->ChangeToProbeState("A3");
    Run();
    EXPECT_EQ(CurrentStateName(), "A3");
}

TEST_F(StateDomainTest, ReplacedStateLivesWhileACopyIsHeld)
{
    auto* domain = Enter(Regular("A"));
    // This copy is the only thing that keeps A1 alive after A2 has taken over.
    const auto held = controller->GetCurrentState();
    domain->ChangeToProbeState("A2");
    Run();
    EXPECT_THAT(*journal, ::testing::Not(::testing::Contains("destroy A1")));
    EXPECT_EQ(held->GetName(), "A1");
}

TEST_F(StateDomainTest, StateChangeCountsAsActivityButDoesNotEnableTheTimer)
{
    auto* domain = Enter(Regular("A", true));
    ASSERT_TRUE(timer->IsEnabled());
    mainloop->Advance(std::chrono::seconds(50));
    domain->ChangeToProbeState("A2");
    Run();
    // Without the restart the time-out would come at the 60 s tick.
    mainloop->Advance(std::chrono::seconds(50));
    // 100 s have passed since the domain was entered but only 50 s since the change to A2. Another
    // 20 s make it 70 s, which is past the limit, and exactly one time-out is counted.
    EXPECT_EQ(InactivityTimeouts(), 0);
    mainloop->Advance(std::chrono::seconds(20));
    EXPECT_EQ(InactivityTimeouts(), 1);

    // Restarting the count must not switch on a timer that the domain keeps off.
    auto* quiet = Enter(Regular("B", false));
    ASSERT_FALSE(timer->IsEnabled());
    quiet->ChangeToProbeState("B2");
    Run();
    EXPECT_FALSE(timer->IsEnabled());
}

TEST_F(StateDomainTest, WebRequestRefusedByTheStateLeavesNoRequestedDomain)
{
    auto* domain = Enter(Regular("A"));

    const auto answer = domain->SetRequestedDomain("Login", {});

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "It is not possible to change to Login from A1 in A");
    EXPECT_EQ(log.Count("Web tried to change the domain to Login from A1 in A"), 1);
    // The name was stored before the state was asked, so this shows that the refusal removed it
    // again.
    EXPECT_FALSE(domain->GetRequestedDomain().has_value());
}

TEST_F(StateDomainTest, RequestedOrDefaultDomain)
{
    struct Row {
        std::optional<std::string> requested;
        bool result;
        std::string domainAfter;
    };
    // SamplingDone is a known domain but not reachable from the web; leaktest differs from a valid
    // name only in its case. Both give false and leave A current.
    const std::vector<Row> rows = {
        {std::nullopt, true, "StartupWarnings"},
        {"LeakTest", true, "LeakTest"},
        // These two switch the head on first.
        {"LeakTestNonInteractive", true, "SimpleHeadInitialization"},
        {"ManualTimerCheck", true, "ManualTimerCheck"},
        {"FlushModeState", true, "SimpleHeadInitialization"},
        {"SamplingDone", false, "A"},
        {"leaktest", false, "A"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.requested.value_or("(none)"));
        MakeController();
        auto* domain = Enter(Regular("A"));
        if (row.requested) {
            // A probe state refuses web requests unless told otherwise, and the row would then end
            // before the transition under test.
            std::static_pointer_cast<ProbeState>(controller->GetCurrentState())->acceptWebRequests = true;
            EXPECT_FALSE(domain->SetRequestedDomain(*row.requested, {}).has_value());
            EXPECT_EQ(domain->GetRequestedDomain(), row.requested);
        }
        log.Clear();
        EXPECT_EQ(domain->TransitionToRequestedOrDefaultDomain(), row.result);
        Run();
        EXPECT_EQ(controller->GetCurrentDomainName(), row.domainAfter);
        EXPECT_EQ(log.Contains("Requested domain " + row.requested.value_or("") + " not allowed by the web"),
                  !row.result);
    }
}

TEST_F(StateDomainTest, HeadInitializationIsSkippedOnlyForAHeadAlreadyOnWithoutForce)
{
    struct Row {
        const char* what;
        SimpleHeadPowerStateId power;
        bool entered;
        bool force;
        bool subroutine;
    };
    const std::vector<Row> rows = {
        {"ready", SimpleHeadPowerStateId::Ready, true, false, false},
        {"ready, forced", SimpleHeadPowerStateId::Ready, true, true, true},
        {"still entering ready", SimpleHeadPowerStateId::Ready, false, false, true},
        {"off", SimpleHeadPowerStateId::TurnedOff, true, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MakeController();
        head->power->state = row.power;
        head->power->entered = row.entered;
        auto* domain = Enter(Regular("A"));
        journal->clear();

        domain->EnterSubroutineDomainSimpleHeadInitialization(row.force);

        if (row.subroutine) {
            // Nothing is journaled until the loop runs: A1 is neither paused nor re-entered inside
            // the call. In the skipped case below, the re-entry is already there before Run.
            EXPECT_THAT(*journal, IsEmpty());
            Run();
            EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");
            EXPECT_EQ(controller->GetPausedDomainCount(), 1U);
            EXPECT_THAT(*journal, ElementsAre("pause A1"));
        } else {
            EXPECT_THAT(*journal, ElementsAre("reenter A1"));
            EXPECT_TRUE(log.Contains("Simple head already on. Skipped turning simple head on"));
            Run();
            EXPECT_EQ(controller->GetCurrentDomainName(), "A");
        }
    }
}

}  // namespace
}  // namespace korvan::core::testing
