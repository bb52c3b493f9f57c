#include "korvan-logic/core/AppState.h"

#include <functional>

#include <gmock/gmock.h>

#include "CoreTestSupport.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/core/domains/StateDomainError.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan::core::testing {
namespace {

// A state that overrides nothing but its entry.
class PlainState : public AppState {
public:
    PlainState(std::shared_ptr<AppComponents> components, StateDomain* domain) :
        AppState(std::move(components), domain, "Plain")
    {
    }
    void OnEnter() override { ++entries; }
    int entries = 0;
};

class PlainDomain : public StateDomainRegular {
public:
    PlainDomain(std::shared_ptr<AppComponents> components, AppController* controller) :
        StateDomainRegular(std::move(components), controller, "PlainDomain", true)
    {
    }
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override
    {
        return std::make_unique<PlainState>(components_, this);
    }
};

class AppStateTest : public CoreTest {
protected:
    AppStateTest() { EnterPlain(); }

    void EnterPlain()
    {
        Enter(std::make_unique<PlainDomain>(components, controller.get()));
        state = std::static_pointer_cast<PlainState>(controller->GetCurrentState());
    }

    std::shared_ptr<PlainState> state;
};

TEST_F(AppStateTest, DefaultReactionsAskForTheirDomains)
{
    struct Row {
        const char* what;
        std::function<void(AppState&)> event;
        std::string domain;
    };
    const std::vector<Row> rows = {
        {"inactivity", [](AppState& s) { s.OnInactivityTimeout(); }, "StandBy"},
        {"error", [](AppState& s) { s.OnError(static_cast<kesto::ErrorCode>(-93755)); }, "Error"},
        {"head error",
         [](AppState& s) {
             s.OnHeadError(gas::Exception{Head::ExceptionType(29), Head::DeviceState(3), "lid", std::nullopt});
         },
         "Error"},
        {"power button", [](AppState& s) { s.OnPowerButtonPressed(); }, "MenuScreen"},
        {"memory stick", [](AppState& s) { s.OnExternalMemoryPlugged(); }, "DumpDialog"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MakeController();
        EnterPlain();
        row.event(*state);
        EXPECT_EQ(controller->GetCurrentDomainName(), "PlainDomain") << "never inside the caller";
        Run();
        EXPECT_EQ(controller->GetCurrentDomainName(), row.domain);
    }
    EXPECT_EQ(controller->GetPausedDomainCount(), 1U) << "the backup dialog is a subroutine";

    MakeController();
    EnterPlain();
    state->OnError(static_cast<kesto::ErrorCode>(-93755));
    Run();
    EXPECT_EQ(dynamic_cast<StateDomainError&>(controller->GetCurrentDomain()).GetCode(), -93755);
}

TEST_F(AppStateTest, WebRequestsAreRefusedByDefault)
{
    user::SessionId session = 99;
    EXPECT_EQ(state->OnWebOpenSession(&session, kesto::Binary{1, 2}), 10024);
    EXPECT_EQ(session, 0U);
    session = 99;
    EXPECT_EQ(state->OnWebOpenSessionWithUsername(&session, "anna"), 10024);
    EXPECT_EQ(session, 99U);
    EXPECT_EQ(state->OnWebLogIn(3, "secret"), 10024);
    EXPECT_EQ(state->OnWebLogOut(3), 10391);
    EXPECT_EQ(state->OnWebSetNewPassword(3, "old", "new"), 10670);
    EXPECT_FALSE(state->OnWebStartFlowCalibration(0, true, {}));
    EXPECT_FALSE(state->OnWebStartTimeCalibration(1, "ntp.example"));
    EXPECT_FALSE(state->OnWebUnseal());
    EXPECT_EQ(state->GetLoginReadyState(), 0);
    EXPECT_EQ(state->GetLogoutReadyState(), 0);
    EXPECT_EQ(state->GetErrorCode(), 0);
    EXPECT_FALSE(state->GetCalibrationType().has_value());
    EXPECT_TRUE(state->AllowsStatusBarUpdate());
    EXPECT_FALSE(state->IsSimpleHeadInUse());
}

TEST_F(AppStateTest, ReEnteringAStateThatExpectsNoSubroutineWarnsAndEntersAgain)
{
    ASSERT_EQ(state->entries, 1);
    state->OnReEnter();
    EXPECT_EQ(state->entries, 2);
    EXPECT_EQ(log.Count("Reentering a state which does not expect a subroutine"), 1);
}

TEST_F(AppStateTest, TypeCEventReReadsThePowerInput)
{
    state->OnUsbTypeCEvent();
    EXPECT_EQ(powerManager->powerInputUpdates, 1);
}

TEST_F(AppStateTest, UserInfoOnScreen)
{
    struct Row {
        const char* first;
        const char* last;
        const char* username;
    };
    const std::vector<Row> rows = {
        {"Anna", "Berg", "Anna Berg"},
        {"Anna", "", "Anna"},
        {"", "Berg", "Berg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        // Straight into the list: the store itself refuses empty names.
        const std::string name = std::string("u-") + row.username;
        userManager->GetLocalUserStore()->GetList()->AddUser(std::make_shared<user::User>(
            name, row.first, row.last, kesto::UserType::kOperator, kesto::UserStatus::kActive, "pw", 0, 0,
            std::nullopt, user::UserProperties{}, 0, 0, 0));
        user::SessionId session = 0;
        ASSERT_EQ(userManager->OpenLoginSessionWithUsername(&session, name), kesto::kNoError);
        loginService->RegisterLoginWithSessionId(session);
        std::map<std::string, std::string> variables{{"username", "old"}, {"title", "MENU"}};
        state->AddUserInfoToScreenVariables(variables);
        EXPECT_EQ(variables["username"], row.username);
        EXPECT_EQ(variables["firstname"], row.first);
        EXPECT_EQ(variables["lastname"], row.last);
        EXPECT_EQ(variables["title"], "MENU");
    }

    loginService->RegisterLogoutWithSessionId(0);
    std::map<std::string, std::string> variables{{"username", "old"}};
    state->AddUserInfoToScreenVariables(variables);
    EXPECT_EQ(variables["username"], "");
    EXPECT_EQ(variables["firstname"], "");
    EXPECT_EQ(variables["lastname"], "");
}

}  // namespace
}  // namespace korvan::core::testing
