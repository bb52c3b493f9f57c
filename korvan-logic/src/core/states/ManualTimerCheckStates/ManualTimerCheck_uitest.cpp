// The manual timer check through the whole program, started and followed over
// REST by a service engineer, on virtual time with a 1 s count-down to the
// start and a 3 s period; the beeper is a file that records its tones.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/states/ServiceProgramFixture.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateConcludeManualTimerCheck.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateCountDownManualTimerCheck.h"

namespace korvan::testing {
namespace {

using ::testing::ElementsAre;

constexpr const char* kConfiguration = R"({
  "ManualTimerCheck": {"StartCountdown": 1, "TimerCheckDuration": 3},
  "Buzzer": {"Console": "@DIR@/buzzer",
             "ManualTimerCheckEnd": [{"ms": 300, "Hz": 1000}, {"ms": 100}, {"ms": 300, "Hz": 1000}]}
})";

class ManualTimerCheckUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override { StartProgram(kConfiguration); }

    std::string Progress(const std::string& session) { return Get("/api/manual-time-check/progress", session).body; }
    // Pressing OK on the start screen at a whole second, then the 1 s count-down.
    void RunToTheConclusion()
    {
        ASSERT_EQ(State(), "AppStatePrepareManualTimerCheck");
        EXPECT_NE(Svg("InfoScreen").find("START THE MANUAL TIMER"), std::string::npos);
        AdvanceToWholeSecond();
        Touch("InfoScreen", 160, 184);
        ASSERT_EQ(State(), "AppStateCountDownToStartManualTimerCheck");
        Advance(1s);
        ASSERT_EQ(State(), "AppStateCountDownManualTimerCheck");
        EXPECT_NE(Svg("ProgressScreen").find("COUNT DOWN"), std::string::npos);
        Advance(2800ms);
        EXPECT_EQ(State(), "AppStateCountDownManualTimerCheck");
        Advance(200ms);
        ASSERT_EQ(State(), "AppStateConcludeManualTimerCheck");
    }
};

TEST_F(ManualTimerCheckUiTest, AServiceEngineerRunsTheCheckOverRestTheHeadTimesItAndThePassIsAudited)
{
    EXPECT_EQ(Get("/api/manual-time-check/progress").status, 401);
    EXPECT_EQ(Get("/api/manual-time-check/start").status, 401);
    const std::string administrator = LogIn("administrator", kesto::UserType::kUserAdmin);
    const auto refused = Get("/api/manual-time-check/start", administrator);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "ErrMsg:User has no access rights");
    LogOut(lastSession);
    const std::string session = LogIn("service", kesto::UserType::kServiceEngineer);
    EXPECT_EQ(Progress(session), "{\"state\":0}");
    // A page of another site cannot start it.
    EXPECT_EQ(Get("/api/manual-time-check/start", session + "Origin: http://elsewhere.example\r\n").status, 403);
    EXPECT_EQ(Domain(), "MenuScreen");

    const auto start = Get("/api/manual-time-check/start", session);
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.body, "OK");
    EXPECT_EQ(Domain(), "ManualTimerCheck");
    EXPECT_EQ(Progress(session), "{\"state\":1}");
    const auto again = Get("/api/manual-time-check/start", session);
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.body, "Err:Failed to start manual timer check. Instrument is busy");
    local_ui::testing::SaveScreenshot(window, "ManualTimerCheckStart");

    RunToTheConclusion();
    local_ui::testing::SaveScreenshot(window, "ManualTimerCheckResult");
    // The head measured exactly the period of the loop's timers.
    const std::string dialog = Svg("DialogScreen");
    EXPECT_NE(dialog.find("3.00 s"), std::string::npos);
    EXPECT_NE(dialog.find("0.007 s"), std::string::npos);
    EXPECT_TRUE(Shown("DialogScreen", "$[LeftButton]"));
    EXPECT_EQ(Progress(session), "{\"state\":1}");
    // The start tone, then the end's tone, pause, tone.
    EXPECT_EQ(Recorded("buzzer"), "tone 440\nsilence\ntone 1000\n");
    Advance(1s);
    EXPECT_EQ(Recorded("buzzer"), "tone 440\nsilence\ntone 1000\nsilence\ntone 1000\nsilence\n");

    Touch("DialogScreen", 82, 184);  // PASSED
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_THAT(Audited("Manual timer check"), ElementsAre("Started", "Passed"));
    EXPECT_EQ(Progress(session), "{\"state\":0}");
}

// Without a head reading the duration is 0 and PASSED is neither shown nor
// touchable; FAILED and the power button still record an outcome.
TEST_F(ManualTimerCheckUiTest, ASilentHeadCannotPass)
{
    Controller().ChangeToDomainManualTimerCheck();
    Advance(0s);
    auto& check = dynamic_cast<core::StateDomainManualTimerCheck&>(Controller().GetCurrentDomain());
    check.ChangeToStateConcludeManualTimerCheck(core::AppStateCountDownManualTimerCheck::MeasuredSeconds(
        std::nullopt, 1000U));
    Advance(0s);
    ASSERT_EQ(State(), "AppStateConcludeManualTimerCheck");
    EXPECT_NE(Svg("DialogScreen").find("0.00 s"), std::string::npos);
    EXPECT_FALSE(Shown("DialogScreen", "$[LeftButton]"));
    local_ui::testing::SaveScreenshot(window, "ManualTimerCheckNoReading");
    Touch("DialogScreen", 82, 184);
    EXPECT_EQ(State(), "AppStateConcludeManualTimerCheck");
    EXPECT_TRUE(Audited("Manual timer check").empty());
    Touch("DialogScreen", 238, 184);  // FAILED
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_THAT(Audited("Manual timer check"), ElementsAre("Failed"));
}

// The power button in a count-down opens the abort dialog and closes it again
// without an audit row; the count-down goes on meanwhile and YES ends the check.
TEST_F(ManualTimerCheckUiTest, TheAbortDialogComesAndGoesAndYesEndsTheCheckOnce)
{
    Controller().ChangeToDomainManualTimerCheck();
    Advance(0s);
    Touch("InfoScreen", 160, 184);
    Advance(1s);
    ASSERT_EQ(State(), "AppStateCountDownManualTimerCheck");
    Controller().OnPowerButtonPressed();
    Advance(0s);
    EXPECT_NE(Svg("DialogScreen").find("CHECKER?"), std::string::npos);
    local_ui::testing::SaveScreenshot(window, "ManualTimerCheckAbort");
    Controller().OnPowerButtonPressed();
    Advance(0s);
    EXPECT_EQ(State(), "AppStateCountDownManualTimerCheck");
    EXPECT_THAT(Audited("Manual timer check"), ElementsAre("Started"));

    Controller().OnPowerButtonPressed();
    Advance(0s);
    Touch("DialogScreen", 82, 184);  // YES
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_THAT(Audited("Manual timer check"), ElementsAre("Started", "Manual timer check aborted"));
}

// On the conclusion the power button records that no result was entered.
TEST_F(ManualTimerCheckUiTest, ThePowerButtonOnTheConclusionRecordsNoResult)
{
    Controller().ChangeToDomainManualTimerCheck();
    Advance(0s);
    auto& check = dynamic_cast<core::StateDomainManualTimerCheck&>(Controller().GetCurrentDomain());
    check.ChangeToStateConcludeManualTimerCheck(299.2F);
    Advance(0s);
    const std::string dialog = Svg("DialogScreen");
    EXPECT_NE(dialog.find("299.20 s"), std::string::npos);
    EXPECT_NE(dialog.find("0.748 s"), std::string::npos);
    Controller().OnPowerButtonPressed();
    Advance(0s);
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_THAT(Audited("Manual timer check"), ElementsAre("Result not entered"));
}

// The rest of the device manager's routes, in the same program.
using DeviceManagerRoutesUiTest = ManualTimerCheckUiTest;

// The clock is set by the recording twin of the system's commands, never on this
// machine, and only to a time within a sane window.
TEST_F(DeviceManagerRoutesUiTest, TheClockIsSetOverRestWithinItsWindowAndAudited)
{
    const std::string body = R"({"unixTime":1893456000})";  // 2030-01-01T00:00:00Z
    EXPECT_EQ(Post("/api/device-manager/clock", body).status, 401);
    const std::string session = LogIn("service", kesto::UserType::kServiceEngineer);
    EXPECT_EQ(Post("/api/device-manager/clock", body, session + "Origin: http://elsewhere.example\r\n").status, 403);
    for (const char* refused : {R"({"unixTime":0})", R"({"unixTime":-5})", R"({"unixTime":1700000000})",
                                R"({"unixTime":4102444800})"}) {
        SCOPED_TRACE(refused);
        const auto answer = Post("/api/device-manager/clock", refused, session);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "ErrMsg:utcTime is out of range");
    }
    const auto missing = Post("/api/device-manager/clock", R"({"dateString":"2030-01-01"})", session);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "ErrMsg:utcTime is required");
    const auto clockCalls = [this] {
        int count = 0;
        for (const auto& command : runner->Commands()) {
            count += command.find("date -u --set") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(clockCalls(), 0);

    const auto set = Post("/api/device-manager/clock", body, session);
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "OK");
    EXPECT_EQ(clockCalls(), 1);
    const auto& commands = runner->Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "sudo -n date -u --set=@1893456000"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "sudo -n /sbin/hwclock --utc --systohc"), commands.end());
    EXPECT_EQ(Audited("Instrument time changed").size(), 1U);

    runner->SetStatus("sudo -n /sbin/hwclock --utc --systohc", 1);
    const auto failed = Post("/api/device-manager/clock", body, session);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "ErrMsg:Failed to write hardware clock");

    // Busy comes before the body is looked at.
    Controller().ChangeToDomainManualTimerCheck();
    Advance(0s);
    const auto busy = Post("/api/device-manager/clock", R"({"unixTime":null})", session);
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.body, "ErrMsg:Failed to set the clock. Instrument is busy");
}

TEST_F(DeviceManagerRoutesUiTest, TheOpenRoutesAnswerWithoutASession)
{
    for (int i = 0; i < 2; ++i) {
        const auto log = Get("/api/device-manager/app-log");
        EXPECT_EQ(log.status, 400);
        EXPECT_EQ(log.body, "ErrMsg:No log file available");
    }
    const auto clock = Get("/api/device-manager/clock");
    EXPECT_EQ(clock.status, 200);
    EXPECT_TRUE(std::regex_match(
        clock.body, std::regex(R"(\{"unixTime":[0-9]+,"dateString":"[0-9]{4}-[0-9]{2}-[0-9]{2}","timeString":"[0-9]{2}:[0-9]{2}"\})")))
        << clock.body;
    EXPECT_EQ(Get("/api/device-manager/refresh").body, "{\"refresh\":false}");
    factory->GetAppComponents()->GetGlobalStatus()->RequestRefresh();
    EXPECT_EQ(Get("/api/device-manager/refresh").body, "{\"refresh\":true}");
    EXPECT_EQ(Get("/api/device-manager/refresh").body, "{\"refresh\":false}");
    const auto zones = Get("/api/device-manager/time-zones");
    EXPECT_EQ(zones.status, 200);
    EXPECT_EQ(zones.body.rfind("{\"timeZones\":[", 0), 0U) << zones.body.substr(0, 80);
    EXPECT_EQ(Get("/api/device-manager/time-zones").body, zones.body);
}

TEST(ManualTimerCheckMeasureTest, TheHeadsClockIsReadModuloItsWrap)
{
    using State = core::AppStateCountDownManualTimerCheck;
    EXPECT_FLOAT_EQ(State::MeasuredSeconds(1000U, 301120U), 300.12F);
    // Read just before and after the 32-bit millisecond clock wrapped.
    EXPECT_FLOAT_EQ(State::MeasuredSeconds(0xFFFFF000U, 300000U - 0x1000U), 300.0F);
    EXPECT_EQ(State::MeasuredSeconds(std::nullopt, 5U), 0.0F);
    EXPECT_EQ(State::MeasuredSeconds(5U, std::nullopt), 0.0F);
}

}  // namespace
}  // namespace korvan::testing
