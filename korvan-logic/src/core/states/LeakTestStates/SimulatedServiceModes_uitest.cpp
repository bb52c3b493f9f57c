// The leak test and the flush through the composition root as it is built away
// from the instrument: simulated head, simulated power hardware, the real report
// store, the screen in a window, on virtual time, with short timings from the
// application configuration.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "head_generated.h"
#include "kesto-hal/GpioFake.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "local_ui/UiTestSupport.h"
#include "web/WebTestSupport.h"
#include "core/states/ServiceProgramFixture.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;

// The tests' own waits lean on these values. A whole leak test has to finish within the 10 s of
// virtual time the first test allows, yet still be running when the abort comes 1 s, and the head
// exception 2 s, after RunLeakTest is seen. The flush is stopped after 1.25 s, inside its first
// blowing phase of 2 s, so a shorter phase would break the expectation of a single blower start.
constexpr const char* kConfiguration = R"({
  "SimpleHeadController": {"LeakTest": {"DelayInSeconds": 2, "MeasurementIntervalInMilliseconds": 500,
                                        "MeasurementCount": 2, "OffsetMeasurementCount": 2}},
  "FlushMode": {"NoOfCycles": 2, "BlowingTimeDuration": 2, "RestingTimeDuration": 2}
})";

class SimulatedServiceModesUiTest : public ServiceProgramFixture {
protected:
    // gtest builds a new fixture object for each test, so the program is started anew every time.
    // The audit counts of exactly one depend on no earlier test having left rows behind.
    void SetUp() override { StartProgram(kConfiguration); }

    bool ShownInDialog(const std::string& layer) const { return Shown("DialogScreen", layer); }
    gas::SimpleHeadCommandsSim& Simulator() const
    {
        // The cast to a reference throws std::bad_cast if the factory has built other head
        // commands, so a wrong composition fails the test instead of yielding a null pointer.
        return dynamic_cast<gas::SimpleHeadCommandsSim&>(*factory->GetAppComponents()->GetSimpleHeadCommands());
    }
    // Reads the blink request held by the LED controller, not the application state, so the tests
    // see both that a procedure raises it and that it is withdrawn at the end.
    bool Busy() const { return factory->GetAppComponents()->GetStatusLedController()->IsSwBlinkingRequested(); }
};

TEST_F(SimulatedServiceModesUiTest, ALeakTestStartedOverRestEndsWithItsOutcomeAndIsAcknowledged)
{
    // Taken before any start: the result route answers 404 while there is no record, and 429
    // further down while a test is running.
    EXPECT_EQ(Get("/api/leak-test/progress").body, "ErrMsg: Wrong state");
    EXPECT_EQ(Get("/api/leak-test/result/pressure").status, 404);

    const auto start = Get("/api/leak-test/start?interactive=false");
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.body, "Ok");
    // "Ok" is not taken as proof that the test is already running, so virtual time is moved on
    // until the state shows it. The assertion ends the test here because the refusals below only
    // make sense during a run.
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "RunLeakTest"; }, 5s));
    EXPECT_TRUE(Busy());
    const auto running = Get("/api/leak-test/progress");
    EXPECT_EQ(running.status, 200);
    EXPECT_EQ(running.body, "{\"state\":1}");
    const auto again = Get("/api/leak-test/start");
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.body, "Err:Failed to start leak test. Instrument is busy");
    const auto early = Get("/api/leak-test/result/pressure");
    EXPECT_EQ(early.status, 429);
    EXPECT_EQ(early.body, "ErrMsg: Failed to get result while leak test is in progress.");
    EXPECT_EQ(Get("/api/flush-mode/start").status, 429);

    ASSERT_TRUE(AdvanceUntil([this] { return State() == "ShowLeakTestResult"; }, 10s));
    const auto outcome = Get("/api/leak-test/progress");
    // Either verdict of the simulated measurement is accepted, but the other outputs must then
    // agree with it. A body of {"state":3}, for example, requires the text "Leak test failed." and
    // one audit row saying the same.
    EXPECT_TRUE(outcome.body == "{\"state\":2}" || outcome.body == "{\"state\":3}") << outcome.body;
    const bool passed = outcome.body == "{\"state\":2}";
    const auto pressure = Get("/api/leak-test/result/pressure");
    EXPECT_EQ(pressure.status, 200);
    // regex_match must cover the whole body, so "-0.012500" passes while "nan", a value with fewer
    // decimals or one with a unit behind it does not.
    EXPECT_TRUE(std::regex_match(pressure.body, std::regex("-?[0-9]+\\.[0-9]{6}"))) << pressure.body;
    EXPECT_EQ(Get("/api/leak-test/result/success").body, passed ? "Leak test passed." : "Leak test failed.");
    EXPECT_EQ(Audited(passed ? "Leak test passed" : "Leak test failed").size(), 1U);
    EXPECT_EQ(Audited("Blower started").size(), 1U);
    EXPECT_EQ(Audited("Blower stopped").size(), 1U);
    EXPECT_FALSE(Busy());
    local_ui::testing::SaveScreenshot(window, "SimulatedLeakTestResult");

    const auto acknowledged = Get("/api/leak-test/status/acknowledge");
    EXPECT_EQ(acknowledged.status, 200);
    EXPECT_EQ(acknowledged.body, "Ok");
    EXPECT_EQ(Domain(), "MenuScreen");
    // An acknowledgement works once: the first has already led to the menu, so a repeat is
    // refused.
    const auto late = Get("/api/leak-test/status/acknowledge");
    EXPECT_EQ(late.status, 500);
    EXPECT_EQ(late.body, "Err:Device in wrong state");
    // The outcome stays readable after the acknowledgement.
    EXPECT_EQ(Get("/api/leak-test/progress").body, outcome.body);
}

// Ended without an outcome, a test leaves no record: the web neither sees a
// test running for ever nor reads "nan" as its pressure.
TEST_F(SimulatedServiceModesUiTest, AnAbortMidTestLeavesNoRunningTestAndNoNan)
{
    ASSERT_EQ(Get("/api/leak-test/start?interactive=false").status, 200);
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "RunLeakTest"; }, 5s));
    // One second puts the power button press into the blower's run-up, the phase in which the
    // dialog still withholds YES.
    Advance(1s);
    Controller().OnPowerButtonPressed();
    Advance(0s);
    // The blower is starting: YES comes once it runs.
    EXPECT_FALSE(ShownInDialog("$[RightButton]"));
    ASSERT_TRUE(AdvanceUntil([this] { return ShownInDialog("$[RightButton]"); }, 3s));
    // The touch goes straight to the screen's callback as coordinates, so it may only be sent once
    // the wait above has seen the button's layer.
    factory->GetSvgScreenRepository()->GetScreen("DialogScreen")->Callback({238, 184});  // YES
    Advance(0s);
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_EQ(Get("/api/leak-test/progress").status, 400);
    EXPECT_EQ(Get("/api/leak-test/result/pressure").status, 404);

    // An abort is audited twice, as a failed test and as the user's act, although the web reports
    // no result for it.
    EXPECT_EQ(Audited("Leak test failed").size(), 1U);
    EXPECT_EQ(Audited("Leak test was aborted by a user").size(), 1U);
}

TEST_F(SimulatedServiceModesUiTest, AHeadExceptionMidTestLeavesNoRunningTestAndNoNan)
{
    ASSERT_EQ(Get("/api/leak-test/start?interactive=false").status, 200);
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "RunLeakTest"; }, 5s));
    Advance(2s);
    Simulator().SetException(gas::Exception{Head::ExceptionType::kFlowSensor1NotResponding, {}, "sensor", {}});
    // Waits only for the leak test to be left, without fixing which domain takes over after the
    // exception.
    ASSERT_TRUE(AdvanceUntil([this] { return Domain() != "LeakTestNonInteractive"; }, 10s));
    EXPECT_EQ(Get("/api/leak-test/progress").status, 400);
    const auto pressure = Get("/api/leak-test/result/pressure");
    EXPECT_EQ(pressure.status, 404);
    EXPECT_EQ(pressure.body, "ErrMsg: No leak test data available. No leak test has been run yet.");
    EXPECT_EQ(Audited("Leak test failed").size(), 1U);
    EXPECT_FALSE(Busy());
}

// Only the exact text "true", or no value, asks for the lid first.
TEST_F(SimulatedServiceModesUiTest, TheStartAsksForTheLidOnlyWhenInteractive)
{
    struct Case {
        const char* query;
        const char* domain;
    };
    // "True" with a capital and a parameter with nothing after the equals sign both count as not
    // interactive.
    for (const auto& c : {Case{"", "LeakTest"}, Case{"?interactive=true", "LeakTest"},
                          Case{"?interactive=True", "LeakTestNonInteractive"},
                          Case{"?interactive=0", "LeakTestNonInteractive"},
                          Case{"?interactive=", "LeakTestNonInteractive"}}) {
        SCOPED_TRACE(c.query);
        ASSERT_EQ(Get(std::string("/api/leak-test/start") + c.query).status, 200);
        Advance(0s);
        EXPECT_EQ(Domain(), c.domain);
        if (std::string(c.domain) == "LeakTest") {
            EXPECT_EQ(State(), "PrepareLeakTest");
            const std::string info = factory->GetSvgScreenRepository()->GetScreen("InfoScreen")->GetFinalSVGData();
            EXPECT_NE(info.find("COVER MOUNTED?"), std::string::npos);
        }
        // Each row has to begin from the menu, since a start is refused with 429 while a leak test
        // is under way.
        Controller().ChangeToDomainMenuScreen();
        Advance(0s);
        ASSERT_EQ(Domain(), "MenuScreen");
    }
    // A page of another site cannot start the blower.
    const auto foreign = Get("/api/leak-test/start", "Origin: http://elsewhere.example\r\n");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(Domain(), "MenuScreen");
}

// One blowing phase; two need a second start, which the simulated head's
// controller refuses after a rest (it takes the head for still blowing).
TEST_F(SimulatedServiceModesUiTest, FlushOverRestBlowsAndTheStopRouteEndsItInTheRequest)
{
    const auto idle = Get("/api/flush-mode/stop");
    EXPECT_EQ(idle.status, 500);
    EXPECT_EQ(idle.body, "Err:Device in wrong state");

    ASSERT_EQ(Get("/api/flush-mode/start").body, "Ok");
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "FlushMode"; }, 5s));
    EXPECT_TRUE(Busy());
    EXPECT_EQ(Get("/api/flush-mode/start").status, 429);
    // The simulated head takes a stop only once its blower has run up.
    Advance(1250ms);
    const auto stop = Get("/api/flush-mode/stop");
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, "Ok");
    // Checked before virtual time moves again, which shows that the stop was completed within the
    // request. The change of domain is only expected after the Advance below.
    EXPECT_EQ(Audited("Flush stopped").size(), 1U) << "before the answer";
    Advance(0s);
    EXPECT_EQ(Domain(), "MenuScreen") << AllAudited();
    EXPECT_EQ(Audited("Blower started").size(), 1U);
    EXPECT_EQ(Audited("Blower stopped").size(), 1U);
    const auto stopped = Audited("Flush stopped");
    // Guards the index below: with no row, stopped[0] would be undefined behaviour.
    ASSERT_EQ(stopped.size(), 1U);
    // The pattern allows a last field of 00 to 09 only, so "Duration:00:03" passes and
    // "Duration:00:10" fails.
    EXPECT_TRUE(std::regex_match(stopped[0], std::regex("Duration:00:0[0-9]"))) << stopped[0];
    EXPECT_FALSE(Busy());
}

}  // namespace
}  // namespace korvan::testing
