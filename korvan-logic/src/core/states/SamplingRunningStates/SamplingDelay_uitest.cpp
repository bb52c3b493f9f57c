/*
 * Tests the delay before a run's first cycle, with the real controller and running domain but a
 * fake head that only counts its calls. Run enters the domain and puts the count-down on the main
 * loop's virtual time, so a test moves through the delay with Advance and then calls Settle before
 * it looks at the result. The tests cover the normal end of the delay, no delay at all, each way a
 * run can end during it, and the cancel dialog being closed again.
 */
#include <chrono>
#include <memory>
#include <string>

#include "core/CoreTestSupport.h"
#include "core/mixins/MixinUiFixture.h"
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingDelay.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// Both requests succeed at once, so a test sees only whether and how often the head was asked.
class CountingHead : public FakeHeadController {
public:
    CountingHead() { power->state = SimpleHeadPowerStateId::Ready; }
    bool CancelSampling() override
    {
        ++cancels;
        return true;
    }
    bool StartSampling(unsigned, const gas::CalibrationPoint&) override
    {
        ++starts;
        return true;
    }
    int cancels = 0;
    int starts = 0;
};

// The running domain in a real window, its delay on virtual time.
class SamplingDelayUiTest : public MixinUiFixture {
public:
    void SetUp() override
    {
        MixinUiFixture::SetUp();
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.deviceManager = std::make_shared<DeviceManager>(mainloop);
        members.powerManager = powerManager;
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.statusLedController = statusLed;
        members.globalStatus = std::make_shared<GlobalStatus>();
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
    }
    void TearDown() override
    {
        // The controller goes first, and what it leaves pending on the loop is settled while the
        // window fixture still stands.
        controller.reset();
        Settle();
        MixinUiFixture::TearDown();
    }
    // Enters the running domain with a run of the given delay, 10 L at 100 L/min,
    // and puts the delay's count-down on virtual time.
    void Run(std::chrono::seconds delay)
    {
        auto record = std::make_unique<WritableSamplingStatus>();
        record->SetParameters(delay, 10.0F, std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F), 0s, 1);
        auto domain = std::make_unique<StateDomainSamplingRunning>(components, controller.get(), std::move(record));
        // Taken before the move. The controller owns the domain, so this pointer is good only
        // while the running domain is the current one.
        running = domain.get();
        // A failing ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(controller->ChangeDomain(std::move(domain)));
        Settle();
        // With a delay of 0 s the run has already left the delay state, the cast gives null and
        // there is no count-down to adjust.
        if (auto* state = dynamic_cast<AppStateSamplingDelay*>(controller->GetCurrentState().get())) {
            // Whole seconds, cut down: 5250 ms of loop time count as 5. The added 1 drops out of
            // the elapsed time, because the start below is read from the same clock.
            auto clock = [loop = mainloop.get()] {
                return static_cast<kesto::DateTime>(std::chrono::duration_cast<std::chrono::seconds>(loop->Now()).count()) + 1;
            };
            state->SetMonotonicClock(clock);
            // The state took its start from its former clock when it was entered. Without a new
            // start the remaining time would mix two unrelated clocks.
            state->GetCountDown()->start = clock();
        }
    }
    using MixinUiFixture::Settle;
    std::string State() const { return controller->GetCurrentState()->GetName(); }
    // Reads through the raw pointer, so it is for runs that are still going; Ended is for the
    // others.
    SamplingResult Result() const { return running->GetStatus()->result->GetResult(); }
    // The record of an ended run, wherever the finished state has sent it.
    const WritableSamplingStatus& Ended() const
    {
        // The finished state may already have handed the record to the done domain. If the current
        // domain is neither of the two, the reference cast below throws.
        if (auto* done = dynamic_cast<StateDomainSamplingDone*>(&controller->GetCurrentDomain())) {
            return *done->GetStatus();
        }
        return *dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain()).GetStatus();
    }
    std::string Progress() { return repository->GetScreen("ProgressScreen")->GetFinalSVGData(); }
    // The cancel dialog's buttons: YES right, NO left.
    void Dialog(bool yes)
    {
        repository->GetScreen("DialogScreen")->Callback({yes ? 238 : 80, 184});
        Settle();
    }

    kesto::testing::LogCapture log;
    std::shared_ptr<CountingHead> head = std::make_shared<CountingHead>();
    std::shared_ptr<FakePowerManager> powerManager = std::make_shared<FakePowerManager>();
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    std::shared_ptr<AppController> controller;
    StateDomainSamplingRunning* running = nullptr;
};

// After 4 of the 5 seconds the head must be untouched. The next 1250 ms reach 5.25 s, which covers
// the last second and leaves a quarter for the tick that notices it.
TEST_F(SamplingDelayUiTest, TheDelayCountsDownOnTheProgressScreenAndThenStartsTheHead)
{
    Run(5s);
    ASSERT_EQ(State(), "SamplingDelay");
    const std::string svg = Progress();
    EXPECT_NE(svg.find("DELAY"), std::string::npos);
    EXPECT_NE(svg.find("00:05"), std::string::npos);
    EXPECT_NE(svg.find("10 L"), std::string::npos);
    local_ui::testing::SaveScreenshot(*window, "SamplingDelay");
    mainloop->Advance(4s);
    Settle();
    EXPECT_EQ(State(), "SamplingDelay");
    EXPECT_EQ(head->starts, 0);
    mainloop->Advance(1250ms);
    Settle();
    EXPECT_EQ(State(), "SamplingProgress");
    EXPECT_EQ(head->starts, 1);
    EXPECT_EQ(head->cancels, 0);
}

// Run settles the loop itself, so a zero delay has reached the head before the first check,
// without any Advance.
TEST_F(SamplingDelayUiTest, NoDelayGoesStraightToTheStart)
{
    Run(0s);
    EXPECT_EQ(State(), "SamplingProgress");
    EXPECT_EQ(head->starts, 1);
}

// While the delay runs the result is still INITIALIZED, which is why even a confirmed cancel sends
// nothing to the head.
TEST_F(SamplingDelayUiTest, EndingsDuringTheDelayReachTheHeadNeverAndKeepTheirResult)
{
    struct Case {
        const char* name;
        std::function<void(SamplingDelayUiTest&)> act;
        SamplingResult result;
        std::optional<kesto::ErrorCode> code;
    };
    const Case cases[] = {
        {"YES in the cancel dialog",
         [](SamplingDelayUiTest& t) {
             t.controller->OnPowerButtonPressed();
             t.Settle();
             t.Dialog(true);
         },
         SamplingResult::ABORTED, std::nullopt},
        {"an error", [](SamplingDelayUiTest& t) { t.controller->GetCurrentState()->OnError(kesto::ErrorCode(-81000)); },
         SamplingResult::FAILED, kesto::ErrorCode(-81000)},
        {"a head exception",
         [](SamplingDelayUiTest& t) { t.controller->GetCurrentState()->OnHeadError(gas::Exception{}); },
         SamplingResult::FAILED_TO_START_HEAD, kesto::ErrorCode(-82047)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the state change logged by the previous case would satisfy the check for this
        // one.
        log.Clear();
        Run(60s);
        ASSERT_EQ(State(), "SamplingDelay");
        c.act(*this);
        // One tick is enough for the count-down to see an error and finish the run.
        mainloop->Advance(250ms);
        Settle();
        EXPECT_TRUE(log.Contains("Changing state: SamplingDelay -> SamplingFinished"));
        EXPECT_EQ(Ended().result->GetResult(), c.result);
        EXPECT_EQ(Ended().errorCode, c.code);
        // The counters are never reset between the cases, so zero here also covers the cases
        // before.
        EXPECT_EQ(head->cancels, 0);
        EXPECT_EQ(head->starts, 0);
    }
}

// The three presses open, close and reopen the dialog, and NO then closes it. The delay must be
// neither ended nor restarted into another state by this.
TEST_F(SamplingDelayUiTest, TheSecondPressOrNoClosesTheDialogAndTheDelayGoesOn)
{
    Run(60s);
    controller->OnPowerButtonPressed();
    Settle();
    controller->OnPowerButtonPressed();
    Settle();
    controller->OnPowerButtonPressed();
    Settle();
    Dialog(false);
    mainloop->Advance(1s);
    Settle();
    EXPECT_EQ(State(), "SamplingDelay");
    // Still INITIALIZED: opening the dialog and declining leave no trace in the record.
    EXPECT_EQ(Result(), SamplingResult::INITIALIZED);
}

}  // namespace
}  // namespace korvan::core::testing
