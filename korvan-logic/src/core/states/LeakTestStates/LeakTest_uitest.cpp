/*
 * Plays the whole leak test through the operator UI, from the lid question over the run to the
 * result, with a head whose readings each test can set. Besides the passing and failing outcomes,
 * the tests end the run by abort, head exception, instrument error, missing sample and refused
 * blower. What they compare is the head's record, the blower commands, the report entries and the
 * busy light. The thresholds are also tested alone, and a last fixture takes screenshots in each
 * language.
 */
#include <libintl.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/states/OperatorStatesUiFixture.h"
#include "kesto-power/StatusLedController.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/states/LeakTestStates/AppStateRunLeakTest.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using gas::LeakTestStatus;

// A powered head whose two flow sensors read offset Pa (±0.5) while the blower
// stands and leak Pa (±0.5) while it runs.
class LeakHead : public FakeHeadController {
public:
    LeakHead() { power->state = SimpleHeadPowerStateId::Ready; }
    kesto::ErrorCode StartBlower(unsigned rpm) override
    {
        calls.push_back("start " + std::to_string(rpm));
        // A refused start leaves the blower standing, so readings would stay at offset.
        blowing = startCode == kesto::kNoError;
        return startCode;
    }
    kesto::ErrorCode StopBlower() override
    {
        calls.push_back("stop");
        blowing = false;
        return kesto::kNoError;
    }
    std::optional<gas::CurrentMeasurementValues> GetCurrentMeasurementValues() override
    {
        // Counts the missing sample too, so missingSample is the number of the call that gets no
        // values, starting at 1; -1 never matches.
        ++samples;
        if (samples == missingSample) {
            return std::nullopt;
        }
        const float pressure = blowing ? leak : offset;
        gas::CurrentMeasurementValues values;
        // The readings lie 1 Pa apart and average to pressure, the value the run works with.
        values.flow_sensor1_diff_pressure = pressure - 0.5F;
        values.flow_sensor2_diff_pressure = pressure + 0.5F;
        return values;
    }

    std::vector<std::string> calls;
    kesto::ErrorCode startCode = kesto::kNoError;
    bool blowing = false;
    float offset = 1.0F;
    float leak = 2.5F;
    int samples = 0;
    int missingSample = -1;
};

// Four offset samples half a second apart, the blower, 2 s of delay, four leak
// samples: the test ends 5 s after its start.
class LeakTestUiTest : public OperatorStatesUiTest {
protected:
    void SetUp() override
    {
        OperatorStatesUiTest::SetUp();
        // The service entries of the menus are open to everyone.
        SetSetting<int>("OperatorAccess", 0);
        Json::Value& section = configurationFile->GetJson()["SimpleHeadController"]["LeakTest"];
        // The run shows (4 + 4) x 0.5 s + 2 s = 6 s but needs only 5 s, because each phase takes
        // its first sample without waiting: offsets at 0, 0.5, 1 and 1.5 s, leak samples at 3.5,
        // 4, 4.5 and 5 s.
        section["DelayInSeconds"] = 2U;
        section["MeasurementIntervalInMilliseconds"] = 500U;
        section["MeasurementCount"] = 4U;
        section["OffsetMeasurementCount"] = 4U;
        window->GetScreen()->SetMonotonicClock([loop = mainloop.get()] { return loop->GetMonotonicSeconds(); });
    }
    std::shared_ptr<FakeHeadController> CreateHead() override
    {
        leakHead = std::make_shared<LeakHead>();
        return leakHead;
    }
    void StartFromMenu()
    {
        controller->ChangeToDomainMenuScreen();
        Settle();
        Touch("MenuScreen", 230, 170);  // "Switch to Submenu"
        Touch("SubMenuScreen", 80, 100);  // "Leak Test"
    }
    // In this domain the preparation state puts no lid question and moves straight on to the run.
    void StartWithoutQuestions()
    {
        controller->ChangeToDomainLeakTestNonInteractive();
        Settle();
    }
    void Ok() { Touch("InfoScreen", 160, 184); }
    void PowerButton()
    {
        controller->OnPowerButtonPressed();
        Settle();
    }
    bool AdvanceUntilState(const std::string& state, std::chrono::seconds limit)
    {
        for (auto spent = 0ms; State() != state && spent < limit; spent += 250ms) {
            Advance(250ms);
        }
        return State() == state;
    }
    std::optional<gas::LeakTestResult> Record() const { return leakHead->GetLeakTestResult(); }
    bool Busy() const { return statusLed->IsSwBlinkingRequested(); }

    std::shared_ptr<LeakHead> leakHead;
};

TEST_F(LeakTestUiTest, AnInteractiveTestFromTheMenuAsksForTheLidThenPassesAndReturnsToTheMenu)
{
    StartFromMenu();
    ASSERT_EQ(State(), "PrepareLeakTest");
    EXPECT_NE(Svg("InfoScreen").find("COVER MOUNTED?"), std::string::npos);
    ASSERT_TRUE(Record());
    EXPECT_EQ(Record()->status, LeakTestStatus::Running);
    EXPECT_TRUE(std::isnan(Record()->meanPressure));
    // Nothing runs before the operator confirms the lid.
    Advance(5s);
    // The preparation has already written the running record, but sampling is left to the run
    // state.
    EXPECT_EQ(leakHead->samples, 0);

    Ok();
    ASSERT_EQ(State(), "RunLeakTest");
    EXPECT_TRUE(Busy());
    EXPECT_NE(Svg("ProgressScreen").find("LEAK TEST"), std::string::npos);
    EXPECT_NE(Svg("ProgressScreen").find("0:06"), std::string::npos);
    // 4 s lies between the first leak sample at 3.5 s and the last at 5 s, so the blower has been
    // started but not yet stopped.
    Advance(4s);
    EXPECT_EQ(State(), "RunLeakTest");
    EXPECT_EQ(Record()->status, LeakTestStatus::Running);
    EXPECT_EQ(leakHead->calls, std::vector<std::string>{"start 8000"});

    ASSERT_TRUE(AdvanceUntilState("ShowLeakTestResult", 3s));
    EXPECT_EQ(leakHead->samples, 8);
    EXPECT_EQ(leakHead->calls, (std::vector<std::string>{"start 8000", "stop"}));
    ASSERT_TRUE(Record());
    EXPECT_EQ(Record()->status, LeakTestStatus::Passed);
    // The offset is taken off: 2.5 Pa while blowing less 1.0 Pa at rest.
    EXPECT_FLOAT_EQ(Record()->meanPressure, 1.5F);
    EXPECT_NE(Svg("InfoScreen").find("COMPLETED SUCCESSFULLY"), std::string::npos);
    EXPECT_TRUE(LayerShown(Svg("InfoScreen"), "$[Button]"));
    EXPECT_EQ(CountRows("5|Leak test passed"), 1);
    EXPECT_EQ(CountRows("5|Leak test failed"), 0);
    EXPECT_FALSE(Busy());

    Ok();
    EXPECT_EQ(Domain(), "MenuScreen");
    // Leaving for the menu keeps the outcome; only a record still marked as running is cleared on
    // the way out.
    EXPECT_EQ(Record()->status, LeakTestStatus::Passed);
}

TEST_F(LeakTestUiTest, ATestWithoutQuestionsStartsAtOnceAndAFailIsShownUntilThePowerButton)
{
    // Less the offset of 1.0 Pa this gives a mean of 9.0 Pa, which lies above the upper threshold.
    leakHead->leak = 10.0F;
    StartWithoutQuestions();
    ASSERT_EQ(State(), "RunLeakTest");
    ASSERT_TRUE(AdvanceUntilState("ShowLeakTestResult", 10s));
    EXPECT_EQ(Record()->status, LeakTestStatus::Failed);
    EXPECT_FLOAT_EQ(Record()->meanPressure, 9.0F);
    EXPECT_NE(Svg("InfoScreen").find("LEAK TEST FAILED"), std::string::npos);
    EXPECT_EQ(CountRows("5|Leak test failed"), 1);
    // The web's confirmation does not acknowledge the result; the power button does.
    controller->OnWebConfirmDialog();
    Advance(30s);
    EXPECT_EQ(State(), "ShowLeakTestResult");
    PowerButton();
    EXPECT_EQ(Domain(), "MenuScreen");
}

// A test that ends without an outcome never leaves the record "running": the
// web would report a test in progress for ever, and its pressure as "nan".
TEST_F(LeakTestUiTest, AnAbortInEitherPhaseLeavesNoRunningRecordAndAuditsAFailure)
{
    struct Case {
        const char* name;
        std::chrono::seconds into;
        std::vector<std::string> calls;
    };
    // The blower starts with the last offset sample at 1.5 s. At 1 s it has not been started, so
    // nothing is stopped either. At 3 s it is running and the delay lasts until 3.5 s, so the
    // abort has to send the stop.
    for (const auto& c : {Case{"offset phase", 1s, {}}, Case{"leak phase", 3s, {"start 8000", "stop"}}}) {
        SCOPED_TRACE(c.name);
        leakHead->calls.clear();
        // The report keeps its entries from case to case, so each case compares with the counts
        // before it.
        const int failedBefore = CountRows("5|Leak test failed");
        const int abortsBefore = CountRows("5|Leak test was aborted by a user");
        StartWithoutQuestions();
        Advance(c.into);
        ASSERT_EQ(State(), "RunLeakTest");
        PowerButton();
        Right();  // YES
        EXPECT_EQ(Domain(), "MenuScreen");
        EXPECT_FALSE(Record().has_value());
        EXPECT_EQ(leakHead->calls, c.calls);
        // An aborted run leaves two entries: the abort from the dialog and the failure from the
        // run state's exit.
        EXPECT_EQ(CountRows("5|Leak test failed"), failedBefore + 1);
        EXPECT_EQ(CountRows("5|Leak test was aborted by a user"), abortsBefore + 1);
        EXPECT_FALSE(Busy());
    }
}

TEST_F(LeakTestUiTest, AHeadExceptionMidTestStopsTheBlowerAndLeavesNoRunningRecord)
{
    StartWithoutQuestions();
    Advance(3s);
    ASSERT_EQ(State(), "RunLeakTest");
    controller->OnHeadError(gas::Exception{});
    Settle();
    EXPECT_NE(Domain(), "LeakTestNonInteractive");
    EXPECT_FALSE(Record().has_value());
    EXPECT_EQ(leakHead->calls, (std::vector<std::string>{"start 8000", "stop"}));
    EXPECT_EQ(CountRows("5|Leak test failed"), 1);
    EXPECT_FALSE(Busy());
}

// The same duties as after a head exception, but reached through the controller's general error
// path, which has to end in the Error domain.
TEST_F(LeakTestUiTest, AnInstrumentErrorMidTestStopsTheBlowerAndLeavesNoRunningRecord)
{
    StartWithoutQuestions();
    Advance(3s);
    controller->OnError(static_cast<kesto::ErrorCode>(-1));
    Settle();
    EXPECT_EQ(Domain(), "Error");
    EXPECT_FALSE(Record().has_value());
    EXPECT_EQ(leakHead->calls, (std::vector<std::string>{"start 8000", "stop"}));
    EXPECT_EQ(CountRows("5|Leak test failed"), 1);
}

// Here the preparation's own OnExit has to clear the running record, since the run state is not
// reached.
TEST_F(LeakTestUiTest, AnAbortInThePreparationLeavesNoRunningRecord)
{
    StartFromMenu();
    ASSERT_EQ(State(), "PrepareLeakTest");
    PowerButton();
    Right();
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_FALSE(Record().has_value());
    EXPECT_EQ(CountRows("5|Leak test was aborted by a user"), 1);
    EXPECT_EQ(leakHead->samples, 0);
}

// A sample the head cannot give is not a pressure: the test fails at once,
// without a record the web could read as a result.
TEST_F(LeakTestUiTest, AMissingSampleOrARefusedBlowerFailsTheTestWithoutARecord)
{
    struct Case {
        const char* name;
        int missingSample;
        kesto::ErrorCode startCode;
        int samples;
    };
    // The first offset sample fails before an interval timer exists. Number 6 is the second leak
    // sample, after four offset samples and one good leak sample. A refused blower leaves the
    // count at the four offset samples.
    for (const auto& c : {Case{"first offset sample", 1, kesto::kNoError, 1},
                          Case{"a leak sample", 6, kesto::kNoError, 6},
                          Case{"blower refused", -1, static_cast<kesto::ErrorCode>(-82047), 4}}) {
        SCOPED_TRACE(c.name);
        // Reset for each case, since missingSample counts from the start of the run.
        leakHead->samples = 0;
        leakHead->missingSample = c.missingSample;
        leakHead->startCode = c.startCode;
        const int failedBefore = CountRows("5|Leak test failed");
        StartWithoutQuestions();
        ASSERT_TRUE(AdvanceUntilState("ShowLeakTestResult", 10s));
        // Time enough for a timer left running to take another sample, which the count below would
        // show.
        Advance(3s);
        EXPECT_EQ(leakHead->samples, c.samples);
        EXPECT_FALSE(Record().has_value());
        EXPECT_NE(Svg("InfoScreen").find("LEAK TEST FAILED"), std::string::npos);
        EXPECT_EQ(CountRows("5|Leak test failed"), failedBefore + 1);
        PowerButton();
        ASSERT_EQ(Domain(), "MenuScreen");
    }
}

TEST_F(LeakTestUiTest, ThePowerButtonTogglesTheLidQuestionAndTheWebConfirmationStartsTheTest)
{
    StartFromMenu();
    PowerButton();
    EXPECT_NE(Svg("DialogScreen").find("ABORT THE LEAK TEST?"), std::string::npos);
    // Pressing again closes the dialog without aborting, so the lid question has to be drawn anew.
    PowerButton();
    EXPECT_EQ(State(), "PrepareLeakTest");
    EXPECT_NE(Svg("InfoScreen").find("COVER MOUNTED?"), std::string::npos);
    PowerButton();
    // Sent while the abort dialog is open: the web's confirmation still starts the run.
    controller->OnWebConfirmDialog();
    Settle();
    EXPECT_EQ(State(), "RunLeakTest");
    // No in the run's dialog: the progress screen again, the test goes on.
    PowerButton();
    Left();
    EXPECT_EQ(State(), "RunLeakTest");
    EXPECT_TRUE(AdvanceUntilState("ShowLeakTestResult", 10s));
    EXPECT_EQ(Record()->status, LeakTestStatus::Passed);
}

// Aborting while the blower starts up would leave the head half-started: the
// dialog waits for the running blower before it offers YES.
TEST_F(LeakTestUiTest, TheAbortDialogOffersYesOnlyOnceTheBlowerRuns)
{
    StartWithoutQuestions();
    // The blower was started at 1.5 s, so the head may now be starting up. The steps below end at
    // 4 s, before the last sample at 5 s would finish the run.
    Advance(2s);
    leakHead->state = gas::SimpleHeadState::StartCalibrating;
    PowerButton();
    EXPECT_FALSE(LayerShown(Svg("DialogScreen"), "$[RightButton]"));
    Right();
    EXPECT_EQ(State(), "RunLeakTest");
    Advance(1s);
    EXPECT_FALSE(LayerShown(Svg("DialogScreen"), "$[RightButton]"));
    leakHead->state = gas::SimpleHeadState::Calibrating;
    // YES returns with a tick of the progress timer and not with the head's change of state, so
    // time has to pass first.
    Advance(1s);
    EXPECT_TRUE(LayerShown(Svg("DialogScreen"), "$[RightButton]"));
    Right();
    EXPECT_EQ(Domain(), "MenuScreen");
}

// The bounds themselves fail: 3.0 fails and 2.99 passes, -0.25 fails and -0.24 passes. Evaluate
// needs no state object, so no fixture is set up.
TEST(LeakTestEvaluation, OnlyAMeanStrictlyBetweenTheThresholdsPasses)
{
    struct Case {
        float mean;
        LeakTestStatus status;
    };
    for (const auto& c : {Case{3.0F, LeakTestStatus::Failed}, Case{-0.25F, LeakTestStatus::Failed},
                          Case{2.99F, LeakTestStatus::Passed}, Case{-0.24F, LeakTestStatus::Passed},
                          Case{std::nanf(""), LeakTestStatus::Failed}, Case{-INFINITY, LeakTestStatus::Failed}}) {
        SCOPED_TRACE(c.mean);
        EXPECT_EQ(AppStateRunLeakTest::Evaluate(c.mean, -0.25F, 3.0F), c.status);
    }
}

// The leak test's screens in each language, for the eye: lid question, progress,
// abort dialog, both outcomes.
class LeakTestScreensUiTest : public LeakTestUiTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        LeakTestUiTest::SetUp();
        // Must not be the plain C locale, in which gettext pays no heed to LANGUAGE.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        setenv("LANGUAGE", GetParam(), 1);
    }
    void TearDown() override
    {
        LeakTestUiTest::TearDown();
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }
    void Shot(const std::string& screen, const std::string& name)
    {
        EXPECT_EQ(Svg(screen).find(">_("), std::string::npos) << name;
        // The language in the name keeps one run from overwriting the pictures of the other.
        local_ui::testing::SaveScreenshot(*window, "LeakTest-" + name + "-" + GetParam());
    }
};

TEST_P(LeakTestScreensUiTest, EveryScreenIsTranslated)
{
    StartFromMenu();
    Shot("InfoScreen", "lid");
    Ok();
    Advance(1s);
    Shot("ProgressScreen", "progress");
    PowerButton();
    Shot("DialogScreen", "abort");
    // Closes the dialog again, so that the run can go on to its result screen.
    PowerButton();
    ASSERT_TRUE(AdvanceUntilState("ShowLeakTestResult", 10s));
    Shot("InfoScreen", "passed");
    PowerButton();
    // Raises the corrected mean to 9.0 Pa, so that the second run ends on the failure screen.
    leakHead->leak = 10.0F;
    StartWithoutQuestions();
    ASSERT_TRUE(AdvanceUntilState("ShowLeakTestResult", 10s));
    Shot("InfoScreen", "failed");
}

INSTANTIATE_TEST_SUITE_P(Languages, LeakTestScreensUiTest, ::testing::Values("en_US", "de_DE"));

}  // namespace
}  // namespace korvan::core::testing
