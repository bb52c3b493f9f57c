// The screens of the manual timer check and of the time calibration in a real
// window, in each language, for the eye (screenshots) and for untranslated text.
// The head gives no readings, so the run of the time calibration never reaches
// a server.
#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "core/states/OperatorStatesUiFixture.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// Runs the one walk below once per language. The base fixture supplies the controller, window,
// main loop and settings; this class adds the language, short check times and a clock that follows
// the main loop.
class TimeCheckScreensUiTest : public OperatorStatesUiTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The base fixture comes first, as it provides the settings file, window and main loop used
    // here. gettext ignores LANGUAGE while the message locale is plain "C", hence the switch to
    // C.UTF-8 before the language is set.
    void SetUp() override
    {
        OperatorStatesUiTest::SetUp();
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        setenv("LANGUAGE", GetParam(), 1);
        Json::Value& section = configurationFile->GetJson()["ManualTimerCheck"];
        section["StartCountdown"] = 2U;
        section["TimerCheckDuration"] = 5U;
        // The screen reads its time from the loop that Advance moves, so the countdown pictures do
        // not depend on real time. The lambda holds a raw pointer and is valid only while the loop
        // lives.
        window->GetScreen()->SetMonotonicClock([loop = mainloop.get()] { return loop->GetMonotonicSeconds(); });
    }
    void TearDown() override
    {
        // Locale and environment belong to the whole process; left as they are, they would carry
        // this language into the tests that follow.
        OperatorStatesUiTest::TearDown();
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }
    void Shot(const std::string& screen, const std::string& name)
    {
        // A text still starting with the marker _( right after a tag was never replaced. The check
        // does not stop the test, so the picture is saved even then.
        EXPECT_EQ(Svg(screen).find(">_("), std::string::npos) << name;
        local_ui::testing::SaveScreenshot(*window, "TimeCheck-" + name + "-" + GetParam());
    }
    void PowerButton()
    {
        controller->OnPowerButtonPressed();
        Settle();
    }
};

TEST_P(TimeCheckScreensUiTest, EveryScreenIsTranslated)
{
    controller->ChangeToDomainManualTimerCheck();
    Settle();
    Shot("InfoScreen", "start");
    Touch("InfoScreen", 160, 184);
    ASSERT_EQ(State(), "AppStateCountDownToStartManualTimerCheck");
    Advance(1000ms);
    Shot("ProgressScreen", "count-down-to-start");
    Advance(1000ms);
    ASSERT_EQ(State(), "AppStateCountDownManualTimerCheck");
    Advance(1000ms);
    Shot("ProgressScreen", "count-down");
    PowerButton();
    Shot("DialogScreen", "abort");
    // The second press leaves the abort dialog and the check goes on: 1000 ms before it and 4000
    // ms after it make up the 5 s of TimerCheckDuration.
    PowerButton();
    Advance(4000ms);
    ASSERT_EQ(State(), "AppStateConcludeManualTimerCheck");
    Shot("DialogScreen", "no-reading");
    auto& check = dynamic_cast<StateDomainManualTimerCheck&>(controller->GetCurrentDomain());
    check.ChangeToStateConcludeManualTimerCheck(300.12F);
    Settle();
    const std::string result = Svg("DialogScreen");
    EXPECT_NE(result.find("300.12 s"), std::string::npos);
    EXPECT_NE(result.find("0.750 s"), std::string::npos);
    Shot("DialogScreen", "result");

    controller->ChangeToDomainTimeCalibration(0, "127.0.0.1");
    Settle();
    ASSERT_EQ(State(), "RunTimeCalibration");
    Shot("ProgressScreen", "time-calibration");
    PowerButton();
    Shot("DialogScreen", "time-calibration-abort");
    PowerButton();
    // Without a result the calibration is reported as failed.
    dynamic_cast<StateDomainTimeCalibration&>(controller->GetCurrentDomain()).ChangeToStateTimeCalibrationFinished();
    Settle();
    ASSERT_EQ(State(), "TimeCalibrationFinished");
    Shot("InfoScreen", "time-calibration-failed");
    EXPECT_EQ(CountRows("7|Time calibration failed"), 1);
}

INSTANTIATE_TEST_SUITE_P(Languages, TimeCheckScreensUiTest, ::testing::Values("en_US", "de_DE"));

}  // namespace
}  // namespace korvan::core::testing
