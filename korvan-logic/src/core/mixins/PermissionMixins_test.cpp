/*
 * Drives the web requests for login, logout, password change and calibration through the
 * controller and checks which states let them pass and where the domain goes. The fixture
 * registers users of several types and ties the user manager to the login service, which holds the
 * session logged in at the instrument. A request answers at once with its code, while the change
 * of domain it asks for happens when the loop runs, so tests call Run before they look at the
 * domain. Two small states serve the tests of the login notice and of the gas states.
 */
#include <gmock/gmock.h>

#include "../CoreTestSupport.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

constexpr kesto::ErrorCode kOk = kesto::kNoError;

// A login state that counts how often it draws its screen.
class CountingLoginState : public AppStateLoginAllowed {
public:
    // The pointer is copied for the base, not moved, because the mixin's constructor reads it
    // next.
    CountingLoginState(std::shared_ptr<AppComponents> components, StateDomain* domain) :
        AppState(std::shared_ptr<AppComponents>(components), domain, "CountingLogin"),
        AppStateLoginAllowed(components)
    {
    }
    // Entering draws once, so the count stands at 1 before a notice is shown.
    void OnEnter() override { InitScreen(); }
    void InitScreen() override { ++screens; }
    int screens = 0;
};

class GasState : public AppStateGas {
public:
    GasState(std::shared_ptr<AppComponents> components, StateDomain* domain) :
        AppState(std::move(components), domain, "Gas")
    {
    }
    void OnEnter() override {}
};

class PermissionTest : public CoreTest {
protected:
    PermissionTest()
    {
        // With the service attached, logging in and out keeps its session id up to date, which the
        // mixins read to tell whether the instrument is taken.
        userManager->SetLoginService(loginService);
        userManager->AddUser("op", "op-pass", kesto::UserType::kOperator, "Olga", "Operator");
        userManager->AddUser("web", "web-pass", kesto::UserType::kUserAdmin);
        userManager->AddUser("other", "other-pass", kesto::UserType::kServiceEngineer);
        userManager->AddUser("admin", "admin-pass", kesto::UserType::kUserAdmin);
        userManager->AddUser("sysadmin", "sys-pass", kesto::UserType::kSysAdmin);
    }

    // Opens a session by name without logging it in. The request goes through the current state,
    // so that state has to allow logins, and the user must not be an operator.
    user::SessionId Open(const std::string& name)
    {
        user::SessionId session = 0;
        EXPECT_EQ(controller->OnWebOpenSessionWithUsername(&session, name), kOk);
        return session;
    }

    // A user logged in at the instrument, directly through the user manager.
    user::SessionId LogInAtInstrument(const std::string& name, const std::string& password)
    {
        user::SessionId session = 0;
        EXPECT_EQ(userManager->OpenLoginSessionWithUsername(&session, name), kOk);
        EXPECT_EQ(userManager->LogIn(session, password), kOk);
        return session;
    }

    void GoTo(void (AppController::*change)())
    {
        (controller.get()->*change)();
        Run();
    }

    // Counts the changes that leave the menu, also those back into it, so for a test that starts
    // in the menu an equal count before and after means that it was not left.
    std::size_t DomainChanges() const { return log.Count("Changing domain: MenuScreen -> "); }
};

TEST_F(PermissionTest, WebLoginInTheMenuMovesToTheMenuDomain)
{
    GoTo(&AppController::ChangeToDomainMenuScreen);
    // Nobody is logged in yet: login reads 1 and logout 2; once a login succeeds the two trade
    // places.
    EXPECT_EQ(controller->GetLoginReadyState(), 1);
    EXPECT_EQ(controller->GetLogoutReadyState(), 2);
    const user::SessionId session = Open("web");

    EXPECT_EQ(controller->OnWebLogIn(session, "web-pass"), kOk);
    EXPECT_EQ(loginService->GetSessionId(), session);
    Run();
    EXPECT_TRUE(log.Contains("Changing domain: MenuScreen -> MenuScreen"));
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    EXPECT_EQ(controller->GetLoginReadyState(), 2);
    EXPECT_EQ(controller->GetLogoutReadyState(), 1);

    // Someone is logged in at the instrument now.
    const user::SessionId second = Open("other");
    EXPECT_EQ(controller->OnWebLogIn(second, "other-pass"), 10918);
    EXPECT_FALSE(userManager->IsLoggedIn(second));
}

TEST_F(PermissionTest, WebLoginFromTheFlashWarningKeepsTheWarning)
{
    // The current state decides what follows a login: here the warning stays, where the menu would
    // have been started anew.
    controller->Start("1.0");
    const user::SessionId session = Open("web");
    EXPECT_EQ(controller->OnWebLogIn(session, "web-pass"), kOk);
    Run();
    EXPECT_TRUE(userManager->IsLoggedIn(session));
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
    EXPECT_EQ(CurrentStateName(), "FlashWarning");
}

TEST_F(PermissionTest, RefusedLoginIsReturnedAndLeavesTheStateWhereItIs)
{
    GoTo(&AppController::ChangeToDomainMenuScreen);
    const auto changesBefore = DomainChanges();
    const user::SessionId session = Open("web");
    // The login fails in the user manager, before the step that changes the domain, so neither the
    // change count nor the instrument's session moves.
    EXPECT_EQ(controller->OnWebLogIn(session, "wrong"), user::UserManager::kWrongPassword);
    Run();
    EXPECT_EQ(DomainChanges(), changesBefore);
    EXPECT_EQ(loginService->GetSessionId(), 0U);

    user::SessionId none = 5;
    EXPECT_EQ(controller->OnWebOpenSessionWithUsername(&none, "nobody"), user::UserManager::kUserNotFound);
    user::SessionId operatorSession = 0;
    EXPECT_EQ(controller->OnWebOpenSessionWithUsername(&operatorSession, "op"),
              user::UserManager::kOperatorOnInstrumentOnly);
    user::SessionId byToken = 0;
    EXPECT_EQ(controller->OnWebOpenSession(&byToken, kesto::Binary{'o', 'p'}), 10254) << "not a token image";
    EXPECT_EQ(byToken, 0U);
}

TEST_F(PermissionTest, StatesWithoutTheMixinRefuse)
{
    GoTo(&AppController::ChangeToDomainLeakTest);
    // The state entered here gives the default answers: a refusal code for sessions and logins, 0
    // for the ready state and false for a calibration start.
    user::SessionId session = 5;
    EXPECT_EQ(controller->OnWebOpenSessionWithUsername(&session, "op"), 10024);
    EXPECT_EQ(controller->OnWebLogIn(1, "op-pass"), 10024);
    EXPECT_EQ(controller->GetLoginReadyState(), 0);
    EXPECT_FALSE(controller->OnWebStartFlowCalibration(0, false, {}));
}

TEST_F(PermissionTest, WebLogoutWithNobodyLoggedInChangesNothing)
{
    GoTo(&AppController::ChangeToDomainMenuScreen);
    const auto changesBefore = DomainChanges();
    // An unknown session gets no error here, because with nobody at the instrument there is no
    // login to protect.
    EXPECT_EQ(controller->OnWebLogOut(1234), kOk);
    Run();
    EXPECT_EQ(DomainChanges(), changesBefore);
}

TEST_F(PermissionTest, WebLogoutEndsOnlyTheRequestersOwnLoginWhateverTheirRights)
{
    GoTo(&AppController::ChangeToDomainMenuScreen);
    const user::SessionId instrument = LogInAtInstrument("op", "op-pass");

    // A session that is not logged in cannot end anybody's login.
    const user::SessionId stranger = Open("other");
    EXPECT_EQ(controller->OnWebLogOut(stranger), 10427);
    EXPECT_EQ(controller->OnWebLogOut(987654), 10427);
    // Not even an administrator's session without its password.
    const user::SessionId idleAdmin = Open("admin");
    EXPECT_EQ(controller->OnWebLogOut(idleAdmin), 10427);
    EXPECT_TRUE(userManager->IsLoggedIn(instrument));

    // Two logins at once cannot happen with the login service watching; without
    // it the mixin's choice between the requester and the instrument shows.
    // A logged-in user's, an administrator's and a system administrator's
    // session each end only themselves.
    userManager->SetLoginService(nullptr);
    for (const auto& [name, password] : {std::pair{"other", "other-pass"}, std::pair{"admin", "admin-pass"},
                                         std::pair{"sysadmin", "sys-pass"}}) {
        SCOPED_TRACE(name);
        const user::SessionId web = Open(name);
        ASSERT_EQ(userManager->LogIn(web, password), kOk);
        // The service is told by hand whose session the instrument's is, since the manager is
        // detached from it. The caller's session differs from that one, so the logout ends the
        // caller's alone and the domain keeps its place.
        loginService->RegisterLoginWithSessionId(instrument);
        EXPECT_EQ(controller->OnWebLogOut(web), kOk);
        EXPECT_FALSE(userManager->IsLoggedIn(web));
        EXPECT_TRUE(userManager->IsLoggedIn(instrument));
        Run();
        EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    }
}

TEST_F(PermissionTest, WebLogoutOfTheInstrumentsOwnSessionRestartsFromTheWarnings)
{
    GoTo(&AppController::ChangeToDomainDumpDialog);
    const user::SessionId instrument = LogInAtInstrument("op", "op-pass");
    // The caller holds the instrument here, so the logout also restarts the domain. The service is
    // empty at once; the domain follows with Run.
    EXPECT_EQ(controller->OnWebLogOut(instrument), kOk);
    EXPECT_EQ(loginService->GetSessionId(), 0U);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings");
}

TEST_F(PermissionTest, PasswordChangeGoesToTheMenuWhetherOrNotItSucceeds)
{
    GoTo(&AppController::ChangeToDomainDumpDialog);
    const user::SessionId session = LogInAtInstrument("op", "op-pass");
    // The wrong password moves the domain like the right one, so the dialog has to be entered
    // again for the second try: the menu refuses the request.
    EXPECT_EQ(controller->OnWebSetNewPassword(session, "wrong", "new-pass"), user::UserManager::kWrongPassword);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");

    GoTo(&AppController::ChangeToDomainDumpDialog);
    EXPECT_EQ(controller->OnWebSetNewPassword(session, "op-pass", "new-pass"), kOk);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");

    EXPECT_EQ(controller->OnWebSetNewPassword(session, "new-pass", "x"), 10670) << "not allowed in the menu";
}

TEST_F(PermissionTest, CalibrationStartsAreHandedToTheDomain)
{
    head->power->state = SimpleHeadPowerStateId::Ready;
    controller->ChangeToDomainSamplingPrepare();
    Run();
    dynamic_cast<StateDomainSamplingPrepare&>(controller->GetCurrentDomain()).ChangeToStateSamplingSettings();
    Run();
    ASSERT_EQ(CurrentStateName(), "SamplingSettings");
    const auto point = std::make_shared<gas::CalibrationPoint>("A", 50.0F);
    EXPECT_TRUE(controller->OnWebStartFlowCalibration(1, true, {point}));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "FlowCalibration");

    GoTo(&AppController::ChangeToDomainMenuScreen);
    EXPECT_TRUE(controller->OnWebStartTimeCalibration(0, "ntp.example"));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "TimeCalibration");
}

TEST_F(PermissionTest, UserAlreadyLoggedInNoticeRedrawsAfterFiveSecondsUnlessLeft)
{
    auto* domain = Enter(Regular("A"));
    auto owned = std::make_unique<CountingLoginState>(components, domain);
    // The domain takes over the state, so a bare pointer is kept to read the counter; it is good
    // while the domain keeps this state.
    CountingLoginState* state = owned.get();
    domain->ChangeState(std::move(owned));
    Run();
    ASSERT_EQ(state->screens, 1);

    state->ShowUserAlreadyLoggedInInfo();
    // One millisecond short of five seconds nothing is drawn; the next one completes the time.
    mainloop->Advance(4999ms);
    EXPECT_EQ(state->screens, 1);
    mainloop->Advance(1ms);
    EXPECT_EQ(state->screens, 2);

    state->ShowUserAlreadyLoggedInInfo();
    mainloop->Advance(3s);
    // Called directly instead of changing the state, so the object lives on and its count can be
    // read. The 13 s since the notice would have been enough for a redraw.
    state->OnExit();
    mainloop->Advance(10s);
    EXPECT_EQ(state->screens, 2);
}

TEST_F(PermissionTest, GasStatesIgnoreTheWebDialogConfirmation)
{
    auto* domain = Enter(Regular("A"));
    domain->ChangeState(std::make_unique<GasState>(components, domain));
    Run();
    const auto changesBefore = journal->size();
    controller->OnWebConfirmDialog();
    Run();
    EXPECT_EQ(journal->size(), changesBefore);
    EXPECT_EQ(CurrentStateName(), "Gas");
}

TEST_F(PermissionTest, LoginAndLogoutRequestARefresh)
{
    const user::SessionId session = LogInAtInstrument("op", "op-pass");
    // Taking a request clears it: after the refused logout nothing is left to take, though the
    // login and the logout had each made one.
    EXPECT_TRUE(globalStatus->TakeRefreshRequest());
    EXPECT_EQ(userManager->LogOut(session), kOk);
    EXPECT_TRUE(globalStatus->TakeRefreshRequest());
    EXPECT_EQ(userManager->LogOut(session), user::UserManager::kAlreadyLoggedOut);
    EXPECT_FALSE(globalStatus->TakeRefreshRequest());
}

}  // namespace
}  // namespace korvan::core::testing
