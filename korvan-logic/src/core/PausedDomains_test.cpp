#include <algorithm>
#include <functional>
#include <vector>

#include <gmock/gmock.h>

#include "CoreTestSupport.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainPowerOff.h"
#include "korvan-logic/core/domains/StateDomainStandBy.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// A login state that counts how often it draws its screen.
class CountingLoginState : public AppStateOf<CountingLoginState, StateDomain, AppStateLoginAllowed> {
public:
    static constexpr const char* kName = "CountingLogin";
    using AppStateOf::AppStateOf;
    void OnEnter() override { InitScreen(); }
    void OnReEnter() override {}
    void InitScreen() override { ++screens; }
    int screens = 0;
};

class PausedDomainTest : public CoreTest {
protected:
    long Calls(const std::string& name) const
    {
        return std::count(powerManager->calls.begin(), powerManager->calls.end(), name);
    }

    // Pauses the current domain under the head initialization, then fails.
    void PauseThenFail()
    {
        controller->ChangeToDomainSimpleHeadInitialization(true);
        Run();
        ASSERT_EQ(controller->GetPausedDomainCount(), 1U);
        controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-82001));
        Run();
        ASSERT_EQ(controller->GetCurrentDomainName(), "Error");
        ASSERT_EQ(controller->GetPausedDomainCount(), 0U);
    }
};

TEST_F(PausedDomainTest, SamplingRunClearedWhilePausedEndsItsSamplingPeriodOnce)
{
    controller->ChangeToDomainSamplingRunning(DelayedRecord());
    Run();
    ASSERT_EQ(Calls("StartSampling"), 1);

    PauseThenFail();
    EXPECT_EQ(Calls("EndSampling"), 1);
    controller.reset();
    EXPECT_EQ(Calls("EndSampling"), 1);
}

TEST_F(PausedDomainTest, FlowCalibrationClearedWhilePausedEndsCalibrationAndAllowsWarningsOnce)
{
    controller->ChangeToDomainFlowCalibration(0, true, {std::make_shared<gas::CalibrationPoint>("A", 50.0F)});
    Run();
    ASSERT_EQ(Calls("StartCalibration"), 1);
    ASSERT_TRUE(head->detectionWarningsSuppressed);

    PauseThenFail();
    EXPECT_EQ(Calls("EndCalibration"), 1);
    EXPECT_FALSE(head->detectionWarningsSuppressed);
    controller.reset();
    EXPECT_EQ(Calls("EndCalibration"), 1);
}

TEST_F(PausedDomainTest, OrdinaryExitStillClosesEachBracketOnce)
{
    controller->ChangeToDomainSamplingRunning(DelayedRecord());
    Run();
    controller->ChangeToDomainMenuScreen();
    Run();
    controller.reset();
    EXPECT_EQ(Calls("EndSampling"), 1);
}

TEST_F(PausedDomainTest, PausedDomainChangesNoStateUntilResumed)
{
    auto* lower = Enter(Regular("A"));
    auto* sub = Enter(Subroutine("S"));
    lower->ChangeToProbeState("A2");
    Run();
    EXPECT_EQ(lower->GetCurrentState()->GetName(), "A1");
    EXPECT_THAT(*journal, ::testing::Not(::testing::Contains("enter A2")));

    sub->ReturnToLastDomain();
    Run();
    EXPECT_EQ(CurrentStateName(), "A2");
    EXPECT_THAT(*journal, ::testing::IsSupersetOf({"reenter A1", "exit A1", "enter A2"}));
}

// Work no request names (a timer's, a head's answer) is done for the owner of
// the procedure under way: while a subroutine done for someone else is shown
// over a paused procedure, for the subroutine's owner; once it returns, for
// the paused procedure's owner again.
TEST_F(PausedDomainTest, AReturnFromASubroutineGivesThePausedProceduresOwnerBack)
{
    const auto owner = std::make_shared<const kesto::TaskContext>();
    const auto other = std::make_shared<const kesto::TaskContext>();
    auto procedure = Regular("A");
    procedure->SetOwner({owner, std::nullopt});
    Enter(std::move(procedure));
    EXPECT_EQ(kesto::TaskContext::Current(), owner);
    auto dialog = Subroutine("S");
    dialog->SetOwner({other, std::nullopt});
    auto* sub = Enter(std::move(dialog));
    EXPECT_EQ(kesto::TaskContext::Current(), other);

    sub->ReturnToLastDomain();
    Run();
    ASSERT_EQ(controller->GetCurrentDomainName(), "A");
    EXPECT_EQ(kesto::TaskContext::Current(), owner) << "the work goes on for the subroutine's owner";
}

TEST_F(PausedDomainTest, PausedStatesTimerFiresNothingUntilResumed)
{
    auto* lower = Enter(Regular("A"));
    auto owned = std::make_unique<CountingLoginState>(components, lower);
    CountingLoginState* state = owned.get();
    lower->ChangeState(std::move(owned));
    Run();
    ASSERT_EQ(state->screens, 1);

    state->ShowUserAlreadyLoggedInInfo();
    auto* sub = Enter(Subroutine("S"));
    mainloop->Advance(10s);
    EXPECT_EQ(state->screens, 1) << "drew over the subroutine's screen";

    sub->ReturnToLastDomain();
    Run();
    state->ShowUserAlreadyLoggedInInfo();
    mainloop->Advance(5s);
    EXPECT_EQ(state->screens, 2);
}

// Every state that looks at the power supply on a timer: under a dialog it
// reads and draws nothing (the dialog's buttons must keep working), and it
// takes up its ticks again once the dialog is gone.
TEST_F(PausedDomainTest, PausedStatesWithAPeriodicRefreshDoNothingUntilResumed)
{
    struct Case {
        const char* state;
        std::function<void()> enter;
    };
    const std::vector<Case> cases{
        {"Charging", [this] { controller->ChangeToDomainPowerOff(0); }},
        {"PowerOffWithPower",
         [this] {
             controller->ChangeToDomainPowerOff(0);
             Run();
             dynamic_cast<StateDomainPowerOff&>(controller->GetCurrentDomain()).ChangeToStateEnterPowerOffWithPower();
         }},
        {"StandByWithPower",
         [this] {
             controller->ChangeToDomainStandBy();
             Run();
             dynamic_cast<StateDomainStandBy&>(controller->GetCurrentDomain()).ChangeToStateStandByWithPower();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        MakeController();
        powerManager->powerSourceAttached = true;
        c.enter();
        Run();
        ASSERT_EQ(CurrentStateName(), c.state);
        StateDomain* lower = &controller->GetCurrentDomain();

        auto* dialog = Enter(Subroutine("S"));
        powerManager->sourceReads = 0;
        powerManager->powerSourceAttached = false;
        mainloop->Advance(10s);
        Run();
        EXPECT_EQ(powerManager->sourceReads, 0);
        EXPECT_EQ(lower->GetCurrentState()->GetName(), c.state);

        powerManager->powerSourceAttached = true;
        dialog->ReturnToLastDomain();
        Run();
        mainloop->Advance(1s);
        Run();
        EXPECT_GT(powerManager->sourceReads, 0);
    }
}

}  // namespace
}  // namespace korvan::core::testing
