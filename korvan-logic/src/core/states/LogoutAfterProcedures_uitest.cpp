// A logout asked for over REST while a procedure of that login is under way,
// through the whole program on the simulated head: refused then, carried out
// with its row as soon as the procedure is over, whatever the screen shows
// then, and another user logs in on the web within a minute, nobody touching
// the screen.
#include <chrono>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/states/ServiceProgramFixture.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateRemovePetriDish.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/SettingsSchema.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

constexpr const char* kConfiguration = R"({
  "FlushMode": {"NoOfCycles": 1, "BlowingTimeDuration": 3, "RestingTimeDuration": 1}
})";

class LogoutAfterProceduresUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override
    {
        // A flow calibration of the simulated head's: a run needs one.
        dir.WriteFile("flow_certificate_as_left.json",
                      R"({"Calibration": {"CalibrationDate": )" + std::to_string(std::time(nullptr)) +
                          R"(, "Result": ["Passed"]}, "Measurements": {"Slot": [1], "LidType": ["Lid 1"],)"
                          R"( "TargetFlow": [100.0], "OperationMode": "NLPM"}})");
        StartProgram(kConfiguration);
    }

    std::shared_ptr<user::UserManager> Users() const { return factory->GetAppComponents()->GetUserManager(); }
    // Asks for the logout of the session holding bearer; its answer's status.
    int AskLogout(const std::string& bearer) { return Post("/api/user-manager/logout-session", "", bearer).status; }
    // sa logs in, starts a procedure with route and, once state shows, asks
    // to log out, which is refused: sa's session.
    user::SessionId AskLogoutDuring(const std::string& route, const std::string& state)
    {
        const std::string sa = LogIn("sa", kesto::UserType::kSysAdmin);
        const user::SessionId session = lastSession;
        EXPECT_EQ(Get(route, sa).body, "Ok");
        EXPECT_TRUE(AdvanceUntil([&] { return State() == state; }, 5s)) << State();
        EXPECT_EQ(AskLogout(sa), 429);
        EXPECT_TRUE(Users()->IsLoggedIn(session)) << "the procedure is under way";
        return session;
    }
};

// The flush ends with its blower winding down: the logout carried out then
// takes the start-up road, which waits for the head instead of stopping the
// instrument on a head that does not answer yet.
TEST_F(LogoutAfterProceduresUiTest, ALogoutAskedDuringAFlushIsCarriedOutWithoutAnError)
{
    const user::SessionId session = AskLogoutDuring("/api/flush-mode/start", "FlushMode");
    bool error = false;
    ASSERT_TRUE(AdvanceUntil(
        [&] {
            error = error || Domain() == "Error";
            return !Users()->IsLoggedIn(session);
        },
        60s))
        << Domain() << " " << State();
    EXPECT_THAT(Audited("Logged out"), Contains("sa"));
    EXPECT_FALSE(Audited("Flush stopped").empty()) << "carried out after the flush, not during it";
    bool errorLater = false;
    EXPECT_TRUE(NextUserLogsInWithin("ua", kesto::UserType::kUserAdmin, 60s, &errorLater));
    EXPECT_FALSE(error || errorLater) << AllAudited();
    EXPECT_NE(Domain(), "Error");
}

// A run asked for over REST: the logout waits for the run, not for someone to
// touch the plate reminder (shown unless switched off) or the result. What the
// screen shows stays, and the next run taken there is not recorded under the
// user who asked to leave.
class LogoutAfterARestRunUiTest : public LogoutAfterProceduresUiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogoutAfterARestRunUiTest, ALogoutAskedDuringARestRunIsCarriedOutWhenTheRunIsOver)
{
    const bool reminder = GetParam();
    const auto repository = factory->GetAppComponents()->GetSettings()->GetSettingsRepository();
    // The head's certificates, read as the start-up reads them: a run needs
    // its flow calibration, on a slot the settings enable.
    repository->FindSetting<SettingsSchema::CalibrationSlotList>("SamplingCalibrationSlots")
        ->GetElement(1)
        .SetValue(kesto::CalibrationSlot{1, true});
    ASSERT_TRUE(repository->GetSettings().GetValue<bool>("ShowReminderScreenRemovePetriDish")) << "the default";
    repository->GetSettings().SetValue<bool>("ShowReminderScreenRemovePetriDish", reminder);
    Head()->InitCertificateDataAsync();
    ASSERT_TRUE(AdvanceUntil([this] { return !Head()->IsAsyncJobRunning() && Head()->IsSamplingAllowed(); }, 30s));
    const std::string sa = LogIn("sa", kesto::UserType::kSysAdmin);
    const user::SessionId session = lastSession;
    const auto started = Get("/api/sampling/start?delay=0&volume=50", sa);
    ASSERT_EQ(started.body, "Sampling started");
    ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "SamplingRunningNonInteractive"; }, 5s));
    EXPECT_EQ(AskLogout(sa), 429);
    EXPECT_TRUE(Users()->IsLoggedIn(session)) << "the run is under way";

    ASSERT_TRUE(AdvanceUntil([&] { return !Users()->IsLoggedIn(session); }, 180s)) << Domain() << " " << State();
    EXPECT_THAT(Audited("Logged out"), Contains("sa"));
    const std::string shown = reminder ? "RemovePetriDish" : "ShowQRResults";
    EXPECT_EQ(State(), shown) << "what the screen shows holds no login";
    EXPECT_TRUE(NextUserLogsInWithin("ua", kesto::UserType::kUserAdmin, 60s));
    EXPECT_EQ(State(), shown);
    if (reminder) {
        // Someone takes the plate out later: the run is recorded then.
        const auto removal = std::dynamic_pointer_cast<core::AppStateRemovePetriDish>(Controller().GetCurrentState());
        ASSERT_TRUE(removal);
        removal->OnPlateRemoved();
        ASSERT_TRUE(AdvanceUntil([this] { return State() == "ShowQRResults"; }, 30s)) << State();
    }

    // The run was sa's; nothing after it is.
    std::vector<SamplingSummary> newest;
    ASSERT_TRUE(factory->GetReportStore()->GetSamplings(newest, false, 1, 0));
    EXPECT_NE(newest.front().GetUserText().find("sa"), std::string::npos) << newest.front().GetUserText();
    EXPECT_FALSE(Users()->IsLoggedIn(session));
}

INSTANTIATE_TEST_SUITE_P(PlateReminder, LogoutAfterARestRunUiTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// A leak test asked for over REST: its result ends it, so the logout asked
// during it is carried out there, the result stays, and the next user logs in.
TEST_F(LogoutAfterProceduresUiTest, ALogoutAskedDuringALeakTestIsCarriedOutAtItsResult)
{
    const user::SessionId session = AskLogoutDuring("/api/leak-test/start?interactive=false", "RunLeakTest");
    ASSERT_TRUE(AdvanceUntil([&] { return !Users()->IsLoggedIn(session); }, 60s)) << Domain() << " " << State();
    EXPECT_THAT(Audited("Logged out"), Contains("sa"));
    EXPECT_EQ(State(), "ShowLeakTestResult");
    EXPECT_TRUE(NextUserLogsInWithin("ua", kesto::UserType::kUserAdmin, 60s));
    EXPECT_EQ(State(), "ShowLeakTestResult");
}

}  // namespace
}  // namespace korvan::testing
