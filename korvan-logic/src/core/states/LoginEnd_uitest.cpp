// What the screen does when the login it shows ends, for every domain of the
// catalogue and every way a login ends: the screens of that login leave to
// where a login is asked, no act of theirs is taken under it, and what holds
// no login (a result, a dialog, a procedure under way) stays.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/states/OperatorStatesUiFixture.h"
#include "head_generated.h"
#include "korvan-logic/core/DomainCatalogue.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "user/LoginStanding.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using kesto::UserType;
using user::LoginLapse;

constexpr kesto::DateTime kDay = 86400;

// A way a login ends: the user's own logout, each change of the user's record
// the code knows (made on this instrument), and a web login left idle.
struct Ending {
    std::string name;
    // The login is a browser's (else the screen's).
    bool web;
    std::function<void(class LoginEndUiTest&, const std::string& user, user::SessionId session)> end;
};

class LoginEndUiTest : public OperatorStatesUiTest {
protected:
    void SetUp() override
    {
        // A web login left idle ends after a minute, before the screen's own
        // stand-by or a procedure's end has moved the screen on.
        configurationDocument["UserManager"]["SessionIdleTimeoutMinutes"] = 1U;
        OperatorStatesUiTest::SetUp();
        // Sessions' idle time follows the loop's virtual time.
        userManager->SetMonotonicClock([loop = mainloop.get()] { return loop->Now(); });
        SetSetting<bool>("BarcodeScanNutrientPlate", false);
        SetSetting<bool>("ShowReminderScreenInsertPetriDish", false);
        SetSetting<bool>("BarcodeScanLid", false);
        SetSetting<bool>("BarcodeScanSamplingLocation", false);
    }

    // A new user logged in, at the screen (an operator) or in a browser (a
    // service engineer, whose login leads to the same screens).
    user::SessionId LogIn(const std::string& name, bool web)
    {
        EXPECT_EQ(userManager->AddUser(name, "Pass-" + name, web ? UserType::kServiceEngineer : UserType::kOperator,
                                       "F", "L"),
                  kesto::kNoError);
        user::SessionId session = 0;
        EXPECT_EQ(web ? userManager->OpenLoginSession(&session, name)
                      : userManager->OpenLoginSessionWithUsername(&session, name),
                  kesto::kNoError);
        EXPECT_EQ(userManager->LogIn(session, "Pass-" + name), kesto::kNoError);
        EXPECT_EQ(loginService->GetSessionId(), session);
        return session;
    }
    kesto::ErrorCode Modify(const std::string& name, std::optional<UserType> type, kesto::UserStatus status,
                            std::optional<unsigned> validity)
    {
        auto& store = *userManager->GetLocalUserStore();
        const auto user = store.GetLocalUser(name);
        return store.ModifyUser(name, *user->GetFirstName(), *user->GetLastName(), type.value_or(user->GetUserType()),
                                status, std::nullopt, user->GetAllowedModels(), validity, {});
    }
    static std::vector<Ending> Endings()
    {
        std::map<LoginLapse, std::function<void(LoginEndUiTest&, const std::string&, user::SessionId)>> lapses{
            {LoginLapse::kUserGone,
             [](LoginEndUiTest& t, const std::string& name, user::SessionId) {
                 EXPECT_EQ(t.userManager->GetLocalUserStore()->RemoveUser(name), kesto::kNoError);
             }},
            {LoginLapse::kBlocked,
             [](LoginEndUiTest& t, const std::string& name, user::SessionId) {
                 EXPECT_EQ(t.userManager->GetLocalUserStore()->BlockUser(name), kesto::kNoError);
             }},
            {LoginLapse::kArchived,
             [](LoginEndUiTest& t, const std::string& name, user::SessionId) {
                 EXPECT_EQ(t.Modify(name, std::nullopt, kesto::UserStatus::kArchived, std::nullopt), kesto::kNoError);
             }},
            {LoginLapse::kTypeChanged,
             [](LoginEndUiTest& t, const std::string& name, user::SessionId) {
                 EXPECT_EQ(t.Modify(name, UserType::kUserAdmin, kesto::UserStatus::kActive, std::nullopt),
                           kesto::kNoError);
             }},
            {LoginLapse::kPasswordChanged,
             [](LoginEndUiTest& t, const std::string& name, user::SessionId) {
                 EXPECT_EQ(t.userManager->GetLocalUserStore()->SetPassword(name, "Other-pass-7"), kesto::kNoError);
             }},
            // The password is older than the validity it is given now; the
            // screen's login sees it within a minute, with time alone.
            {LoginLapse::kPasswordExpired,
             [](LoginEndUiTest& t, const std::string& name, user::SessionId) {
                 t.now += 40 * kDay;
                 EXPECT_EQ(t.Modify(name, std::nullopt, kesto::UserStatus::kActive, 1U), kesto::kNoError);
             }},
        };
        std::vector<Ending> endings;
        endings.push_back({"logout", false, [](LoginEndUiTest& t, const std::string&, user::SessionId session) {
                               EXPECT_EQ(t.userManager->LogOut(session), kesto::kNoError);
                           }});
        for (const auto lapse : user::kLoginLapses) {
            EXPECT_TRUE(lapses.count(lapse) == 1) << user::LapseText(lapse);
            endings.push_back({user::LapseText(lapse), false, lapses[lapse]});
        }
        endings.push_back({"web login left idle", true, [](LoginEndUiTest& t, const std::string&, user::SessionId) {
                               t.mainloop->Advance(std::chrono::seconds(130));
                           }});
        return endings;
    }

    // How the screen reaches each domain of the catalogue, as its own keys or
    // the program's events lead there.
    std::map<std::string, std::function<void()>> Entries()
    {
        const auto point = std::make_shared<gas::CalibrationPoint>("A", 28.3F);
        AppController& c = *controller;
        return {
            {"StartupWarnings", [&c] { c.ChangeToDomainStartupWarnings(); }},
            {"Seal", [&c] { c.ChangeToDomainSeal(); }},
            {"AppStart", [&c] { c.ChangeToDomainAppStart(); }},
            {"Login", [&c] { c.ChangeToDomainLogin(); }},
            {"ChangePassword", [this, &c] {
                 c.ChangeToDomainMenuScreen();
                 Settle();
                 c.ChangeToDomainChangePassword(loginService->GetSessionId());
             }},
            {"MenuScreen", [&c] { c.ChangeToDomainMenuScreen(); }},
            {"DumpDialog", [&c] {
                 c.ChangeToDomainMenuScreen();
                 Settle();
                 c.ChangeToDomainDumpDialog();
             }},
            {"SimpleHeadInitialization", [&c] {
                 c.ChangeToDomainMenuScreen();
                 Settle();
                 c.ChangeToDomainSimpleHeadInitialization(false);
             }},
            {"Error", [&c] { c.ChangeToDomainError(static_cast<kesto::ErrorCode>(-1)); }},
            {"HeadError", [&c] {
                 c.ChangeToDomainHeadError(
                     gas::Exception{Head::ExceptionType(28), Head::DeviceState(3), "filter", std::nullopt});
             }},
            {"StandBy", [&c] { c.ChangeToDomainStandBy(); }},
            {"PowerOff", [&c] { c.ChangeToDomainPowerOff(0); }},
            {"SamplingPrepare", [&c] { c.ChangeToDomainSamplingPrepare(); }},
            {"SamplingRunning", [&c] { c.ChangeToDomainSamplingRunning(DelayedRecord()); }},
            {"SamplingRunningNonInteractive", [&c] {
                 c.RequestSamplingDomain("SamplingRunningNonInteractive", DelayedRecord());
                 c.ChangeToDomainSamplingRunningNonInteractive();
             }},
            {"SamplingDone", [&c] { c.ChangeToDomainSamplingDone(DelayedRecord()); }},
            {"SamplingDoneNonInteractive", [&c] { c.ChangeToDomainSamplingDoneNonInteractive(DelayedRecord()); }},
            {"FlowCalibration", [&c, point] { c.ChangeToDomainFlowCalibration(1, true, {point}); }},
            {"TimeCalibration", [&c] { c.ChangeToDomainTimeCalibration(0, "127.0.0.1"); }},
            {"LeakTest", [&c] { c.ChangeToDomainLeakTest(); }},
            {"LeakTestNonInteractive", [&c] { c.ChangeToDomainLeakTestNonInteractive(); }},
            {"ManualTimerCheck", [&c] { c.ChangeToDomainManualTimerCheck(); }},
            {"FlushModeState", [&c] { c.ChangeToDomainFlushMode(); }},
            {"CleaningMode", [&c] { c.ChangeToDomainCleaningMode(); }},
        };
    }

    // The road back to where a login is asked.
    static bool OnTheWayToALogin(const std::string& domain)
    {
        static const std::set<std::string> road{"StartupWarnings", "SimpleHeadInitialization", "Seal", "AppStart",
                                                "Login"};
        return road.count(domain) == 1;
    }
};

class EveryEndUiTest : public LoginEndUiTest, public ::testing::WithParamInterface<std::size_t> {};

// Every domain of the catalogue, reached under a login, meets every way that
// login can end. A domain whose screens are the login's leaves to where a
// login is asked, and an act that needs the login, taken at once (before the
// end has reached anything), starts nothing; any other stays where it is or
// goes on by itself, never to the login because of the end.
TEST_P(EveryEndUiTest, EveryScreenOfTheCatalogueFollowsTheEndOfItsLogin)
{
    const auto endings = Endings();
    ASSERT_LT(GetParam(), endings.size());
    const Ending& ending = endings[GetParam()];
    SCOPED_TRACE(ending.name);
    auto entries = Entries();
    for (const auto& facts : kDomainCatalogue) {
        ASSERT_EQ(entries.count(std::string(facts.name)), 1U) << facts.name << " has no way in for this test";
    }
    int serial = 0;
    int left = 0;
    for (const auto& facts : kDomainCatalogue) {
        const std::string domain(facts.name);
        SCOPED_TRACE(domain);
        // A fresh start for each row: the controller at the login screen (the
        // error screen is left only for the start-up road).
        controller->ChangeToDomainStartupWarnings();
        Settle();
        controller->ChangeToDomainLogin();
        Settle();
        ASSERT_EQ(Domain(), "Login");
        timer->Enable();
        const std::string name = "u" + std::to_string(++serial);
        const user::SessionId session = LogIn(name, ending.web);
        entries[domain]();
        Settle();
        // Where the way in has led: the screen that then shows the login.
        const std::string shown = Domain();
        const LoginHold hold = FindDomainFacts(shown)->login;
        const bool loggedIn = userManager->IsLoggedIn(session);
        const auto flushes = CountRows("5|Flush started");

        if (loggedIn) {
            ending.end(*this, name, session);
        }
        // An act of the screen that needs the login, taken before the end
        // has reached the screen (a login left idle ends while time passes,
        // and the screen may have gone already).
        if (hold == LoginHold::Screens && Domain() == shown) {
            controller->ChangeToDomainFlushMode();
        }
        Settle();
        EXPECT_FALSE(userManager->IsLoggedIn(session));

        if (loggedIn && hold == LoginHold::Screens) {
            ++left;
            EXPECT_TRUE(OnTheWayToALogin(Domain())) << "stayed on " << shown << ", now " << Domain();
            EXPECT_FALSE(controller->IsProcedureUnderWay()) << "an act was taken under the ended login";
            EXPECT_EQ(CountRows("5|Flush started"), flushes);
        } else if (!OnTheWayToALogin(shown)) {
            EXPECT_FALSE(OnTheWayToALogin(Domain())) << shown << " left for " << Domain();
        }
        userManager->LogOutAllSessions();
        Settle();
        timer->Disable();
    }
    // The login's own screens: the menu, its sub-screens, the preparation of
    // a run, the cleaning.
    EXPECT_GE(left, 5);
}

INSTANTIATE_TEST_SUITE_P(Endings, EveryEndUiTest, ::testing::Range<std::size_t>(0, user::kLoginLapses.size() + 2));

// The operator blocked on another instrument while her sampling settings are
// shown: START, touched before and after her login has ended, starts nothing,
// and the screen asks for a login.
TEST_F(LoginEndUiTest, TheBlockedOperatorsStartStartsNothing)
{
    for (const bool beforeTheEndArrives : {true, false}) {
        SCOPED_TRACE(beforeTheEndArrives ? "at once" : "after the end arrived");
        const std::string name = beforeTheEndArrives ? "olga" : "oleg";
        LogIn(name, false);
        controller->ChangeToDomainSamplingPrepare();
        Settle();
        ASSERT_EQ(State(), "SamplingSettings");
        ASSERT_EQ(userManager->GetLocalUserStore()->BlockUser(name), kesto::kNoError);
        if (!beforeTheEndArrives) {
            Settle();
        }
        repository->GetScreen("SamplingSettingsScreen")->Callback({238, 184});  // START
        Settle();
        mainloop->Advance(2min);
        Settle();
        EXPECT_NE(Domain(), "SamplingRunning");
        EXPECT_TRUE(OnTheWayToALogin(Domain())) << Domain();
        EXPECT_FALSE(controller->IsProcedureUnderWay());
        for (const auto& row : AuditRows()) {
            EXPECT_EQ(row.find("Start Sampling"), std::string::npos) << row;
            EXPECT_EQ(row.find("Blower started"), std::string::npos) << row;
        }
    }
}

}  // namespace
}  // namespace korvan::core::testing

namespace korvan::core::testing {
namespace {

// A change of the user-management mode (a browser switching users on, a site
// founded or joined) ends what the screens shown before it offered, also
// screens nobody logged in for: an act of theirs, taken before or after the
// change has reached the screen, starts nothing.
TEST_F(LoginEndUiTest, TheScreensOfTheModeBeforeStartNothingAfterTheChange)
{
    for (const bool beforeTheChangeArrives : {true, false}) {
        SCOPED_TRACE(beforeTheChangeArrives ? "at once" : "after the change arrived");
        userManager->SetUserManagementMode(user::UserManagementMode::kUserless, false, false);
        controller->ChangeToDomainStartupWarnings();
        Settle();
        controller->ChangeToDomainMenuScreen();
        Settle();
        ASSERT_EQ(Domain(), "MenuScreen");
        const auto flushes = CountRows("5|Flush started");

        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, false, false);
        if (!beforeTheChangeArrives) {
            Settle();
        }
        if (Domain() == "MenuScreen") {
            controller->ChangeToDomainFlushMode();  // the menu's FLUSH
        }
        Settle();
        EXPECT_TRUE(OnTheWayToALogin(Domain())) << Domain();
        EXPECT_FALSE(controller->IsProcedureUnderWay());
        EXPECT_EQ(CountRows("5|Flush started"), flushes);
    }
}

// The login ends and a new one begins before the end has reached the screen:
// the same user again (in a browser or at the screen) or another. The new
// login is not handed the old one's screens, and START, touched in that same
// turn, starts nothing.
TEST_F(LoginEndUiTest, ANewLoginRightAfterTheEndInheritsNoScreen)
{
    struct Case {
        const char* name;
        bool sameUser;
        bool web;
    };
    int serial = 0;
    for (const Case& c : {Case{"the same user in a browser", true, true}, Case{"the same user at the screen", true, false},
                          Case{"another user in a browser", false, true}}) {
        SCOPED_TRACE(c.name);
        controller->ChangeToDomainStartupWarnings();
        Settle();
        // Operators log in at the screen only, anyone else in a browser (a
        // service engineer's login leads to the same screens).
        const UserType type = c.web ? UserType::kServiceEngineer : UserType::kOperator;
        const std::string name = "p" + std::to_string(++serial);
        ASSERT_EQ(userManager->AddUser(name, "Pass-" + name, type, "F", "L"), kesto::kNoError);
        user::SessionId old = 0;
        ASSERT_EQ(c.web ? userManager->OpenLoginSession(&old, name) : userManager->OpenLoginSessionWithUsername(&old, name),
                  kesto::kNoError);
        ASSERT_EQ(userManager->LogIn(old, "Pass-" + name), kesto::kNoError);
        controller->ChangeToDomainSamplingPrepare();
        Settle();
        ASSERT_EQ(State(), "SamplingSettings");

        ASSERT_EQ(userManager->LogOut(old), kesto::kNoError);
        const std::string next = c.sameUser ? name : name + "b";
        if (!c.sameUser) {
            ASSERT_EQ(userManager->AddUser(next, "Pass-" + next, type, "F", "L"), kesto::kNoError);
        }
        user::SessionId session = 0;
        if (c.web) {
            ASSERT_EQ(controller->OnWebOpenSessionWithUsername(&session, next), kesto::kNoError);
            ASSERT_EQ(controller->OnWebLogIn(session, "Pass-" + next), kesto::kNoError);
        } else {
            ASSERT_EQ(userManager->OpenLoginSessionWithUsername(&session, next), kesto::kNoError);
            ASSERT_EQ(userManager->LogIn(session, "Pass-" + next), kesto::kNoError);
        }
        repository->GetScreen("SamplingSettingsScreen")->Callback({238, 184});  // START
        Settle();
        Advance(2min);
        EXPECT_NE(Domain(), "SamplingRunning");
        EXPECT_FALSE(controller->IsProcedureUnderWay());
        EXPECT_NE(controller->GetCurrentDomain().GetLogin(), old) << Domain();
        for (const auto& row : AuditRows()) {
            EXPECT_EQ(row.find("Start Sampling"), std::string::npos) << row;
        }
        userManager->LogOutAllSessions();
        Settle();
    }
}

}  // namespace
}  // namespace korvan::core::testing
