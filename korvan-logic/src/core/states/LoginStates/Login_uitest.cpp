#include <X11/keysym.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/states/OperatorStatesUiFixture.h"
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/testing/Slapd.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/core/states/LoginStates/AppStateEnterPassword.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/PreparedPasswordHashes.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using kesto::UserType;

constexpr kesto::DateTime kDay = 86400;

class LoginUiTest : public OperatorStatesUiTest {
protected:
    void SetUp() override
    {
        OperatorStatesUiTest::SetUp();
        ASSERT_EQ(userManager->AddUser("op1", "secret12", UserType::kOperator), kesto::kNoError);
    }
    // An operator whose password is valid for one month from now.
    void AddExpiringOperator(const std::string& name, const std::string& password)
    {
        ASSERT_EQ(userManager->GetLocalUserStore()->AddUser(name, "Ex", "Pired", UserType::kOperator,
                                                            kesto::UserStatus::kActive, password, 0, 1U, {}),
                  kesto::kNoError);
    }
    void EnterLogin()
    {
        controller->ChangeToDomainLogin();
        Settle();
        ASSERT_EQ(State(), "AppStateEnterUserName");
    }
    std::string Dialog() { return Svg("DialogScreen"); }
    std::string Keyboard() { return Svg(AppStateKeyboardInput::kLowerScreen); }
    // Real key presses through the X server, as a person at a keyboard (or xdotool) makes them.
    void PressKeys(const std::string& text)
    {
        for (char c : text) {
            const unsigned keysym = c >= '0' && c <= '9' ? XK_0 + (c - '0') : XK_a + (c - 'a');
            local_ui::testing::Key(keysym, true);
            local_ui::testing::Key(keysym, false);
        }
        local_ui::testing::Key(XK_Return, true);
        local_ui::testing::Key(XK_Return, false);
        AfterHashes();
    }
    // Types the text and Enter without waiting for what they start.
    void TypeOnly(const std::string& text)
    {
        for (char c : text) {
            window->KeyTextEntered.Emit(std::string(1, c));
        }
        window->KeyTextEntered.Emit("\r");
    }
    user::SessionId LogInWeb(const std::string& name, const std::string& password)
    {
        user::SessionId session = 0;
        EXPECT_EQ(userManager->OpenLoginSession(&session, name), kesto::kNoError);
        EXPECT_EQ(userManager->LogIn(session, password), kesto::kNoError);
        return session;
    }
    // Directory login on, against a directory that answers nothing until the
    // test hangs up; the client's time-out is never reached.
    void UseSilentDirectory(const kesto::testing::SilentDirectory& silent)
    {
        auto* repository = settings->GetSettingsRepository().get();
        repository->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory")
            ->SetValue(kesto::SecretActiveDirectory{"tech-pass"});
        repository->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory")
            ->SetValue(kesto::PublicActiveDirectory(true, "127.0.0.1", silent.Port(), "simple", false,
                                                    "cn=tech,dc=example", "tech", "dc=example",
                                                    "(sAMAccountName=[USERNAME])", "", ""));
        userManager->UpdateActiveDirectorySettings();
        ASSERT_TRUE(userManager->GetActiveDirectoryUserStore());
        userManager->GetActiveDirectoryAccess()->SetTimeout(std::chrono::seconds(120));
    }
    // Runs the loop, the directory hanging up on every call that reached it,
    // until `done` holds or the (generous) limit passes.
    template <typename Done>
    static bool HangUpUntil(kesto::testing::SilentDirectory& silent, Done done,
                            std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        return kesto::testing::RunUntil(
            [&] {
                silent.HangUp();
                return done();
            },
            limit);
    }
};

TEST_F(LoginUiTest, OperatorTypesNameAndPasswordAndReachesSamplingPreparationNameEmptyNextTime)
{
    EnterLogin();
    EXPECT_NE(Keyboard().find(">USERNAME<"), std::string::npos) << "empty entry shows the prompt";
    PressKeys("op1");
    ASSERT_EQ(State(), "AppStateEnterPassword");
    EXPECT_NE(Keyboard().find(">PASSWORD<"), std::string::npos);
    PressKeys("secret12");
    EXPECT_EQ(Domain(), "SamplingPrepare");
    EXPECT_TRUE(userManager->IsLoggedIn(loginService->GetSessionId()));
    EXPECT_EQ(CountRows("4|Login successfull"), 1);
    // The row names who logged in, as a web login's row does.
    EXPECT_EQ(UsersOfRows("Login successfull"), std::vector<std::string>{"1|op1|op1|op1"});

    // The next person may be another: the field opens empty, and a name
    // typed there is the whole name, not added to the last one.
    ASSERT_EQ(userManager->LogOut(loginService->GetSessionId()), kesto::kNoError);
    ASSERT_EQ(userManager->AddUser("op2", "secret22", UserType::kOperator), kesto::kNoError);
    EnterLogin();
    const auto* state = dynamic_cast<AppStateKeyboardInput*>(controller->GetCurrentState().get());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->GetTextField().input, "");
    EXPECT_NE(Keyboard().find(">USERNAME<"), std::string::npos);
    EXPECT_EQ(Keyboard().find(">op1<"), std::string::npos);
    local_ui::testing::SaveScreenshot(*window, "Login-empty-after-logout");
    PressKeys("op2");
    EXPECT_EQ(State(), "AppStateEnterPassword");
}

// Holds every password hash made off the main loop until released, so that a
// test sees the loop while a hash is under way; counts hashes made on the loop.
class HeldHashes {
public:
    HeldHashes()
    {
        user::PreparedPasswordHashes::SetHashObserver([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (std::this_thread::get_id() == loop_) {
                ++onLoop_;
                return;
            }
            ++held_;
            changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        });
    }
    ~HeldHashes()
    {
        Release();
        user::PreparedPasswordHashes::SetHashObserver(nullptr);
    }
    void Release()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int Held()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    int OnLoop()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return onLoop_;
    }

private:
    const std::thread::id loop_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;
    int onLoop_ = 0;
    bool released_ = false;
};

// The main loop turns this many times at least (a 1 ms timer counts them).
bool LoopTurns(int turns)
{
    int ticks = 0;
    const guint timer = g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
            ++*static_cast<int*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    const bool turned = kesto::testing::RunUntil([&] { return ticks >= turns; }, std::chrono::seconds(30));
    g_source_remove(timer);
    return turned;
}

// The password's hash takes a large part of a second: the screen goes on
// drawing while it is made, a second Enter meanwhile asks nothing, and a
// verdict that comes after the screen was left is dropped.
TEST_F(LoginUiTest, ThePasswordIsHashedOffTheMainLoop)
{
    {
        HeldHashes hashes;
        EnterLogin();
        Type("op1");
        TypeOnly("secret12");
        ASSERT_TRUE(kesto::testing::RunUntil([&] { return hashes.Held() > 0 || hashes.OnLoop() > 0; },
                                             std::chrono::seconds(60)));
        EXPECT_EQ(hashes.OnLoop(), 0) << "the password was hashed on the main loop";
        EXPECT_TRUE(LoopTurns(20)) << "the loop stood still while the hash was made";
        EXPECT_EQ(State(), "AppStateEnterPassword");
        TypeOnly("");
        hashes.Release();
        AfterHashes();
        EXPECT_EQ(Domain(), "SamplingPrepare");
        EXPECT_EQ(CountRows("4|Login successfull"), 1);
        EXPECT_EQ(userManager->GetLocalUserStore()->GetFailedLoginAttempts("op1"), 0u)
            << "the Enter typed while waiting asked nothing";
    }
    ASSERT_EQ(userManager->LogOut(loginService->GetSessionId()), kesto::kNoError);

    HeldHashes hashes;
    EnterLogin();
    Type("op1");
    ASSERT_EQ(State(), "AppStateEnterPassword");
    TypeOnly("secret12");
    ASSERT_TRUE(kesto::testing::RunUntil([&] { return hashes.Held() > 0; }, std::chrono::seconds(60)));
    controller->OnPowerButtonPressed();
    Settle();
    ASSERT_EQ(Domain(), "MenuScreen");
    hashes.Release();
    AfterHashes();
    EXPECT_EQ(Domain(), "MenuScreen") << "the late verdict leads nowhere";
    EXPECT_TRUE(loginService->IsLoggedOut());
    EXPECT_EQ(CountRows("4|Login successfull"), 1);
}

TEST_F(LoginUiTest, RefusedNamesShowTheirDialogAndItsButtonsLeadOn)
{
    ASSERT_EQ(userManager->AddUser("ua", "admin-pass", UserType::kUserAdmin), kesto::kNoError);
    ASSERT_EQ(userManager->AddUser("se", "service-pass", UserType::kServiceEngineer), kesto::kNoError);
    ASSERT_EQ(userManager->AddUser("gone", "gone-pass", UserType::kOperator), kesto::kNoError);
    ASSERT_EQ(userManager->AddUser("locked", "locked-pass", UserType::kOperator), kesto::kNoError);
    ASSERT_EQ(userManager->GetLocalUserStore()->ModifyUser("gone", "gone", "gone", UserType::kOperator,
                                                           kesto::UserStatus::kArchived, std::nullopt, 0,
                                                           std::nullopt, {}),
              kesto::kNoError);
    const user::SessionId admin = LogInWeb("ua", "admin-pass");
    ASSERT_EQ(userManager->BlockUser(admin, "locked"), kesto::kNoError);
    ASSERT_EQ(userManager->LogOut(admin), kesto::kNoError);
    // Someone logged in at the screen before: nothing of their name stays.
    EnterLogin();
    Type("op1");
    Type("secret12");
    ASSERT_EQ(Domain(), "SamplingPrepare");
    ASSERT_EQ(userManager->LogOut(loginService->GetSessionId()), kesto::kNoError);

    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"", "USERNAME"}, {"nobody", "USERNAME"}, {"ua", "USERNAME"},
        {"se", "USERNAME"}, {"gone", "USERNAME"}, {"locked", "BLOCKED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnterLogin();
        Type(c.name);
        ASSERT_EQ(State(), "InvalidOrBlockedUser");
        EXPECT_NE(Dialog().find(c.shown), std::string::npos);
        EXPECT_EQ(Dialog().find(std::string(c.shown) == "BLOCKED" ? "USERNAME" : "BLOCKED"), std::string::npos);
    }
    local_ui::testing::SaveScreenshot(*window, "Login-blocked");

    Right();  // RETRY
    EXPECT_EQ(State(), "AppStateEnterUserName");
    // RETRY starts at an empty name: the name typed now is taken as it is.
    EXPECT_EQ(dynamic_cast<AppStateKeyboardInput&>(*controller->GetCurrentState()).GetTextField().input, "");
    Type("op1");
    EXPECT_EQ(State(), "AppStateEnterPassword");
    EnterLogin();
    Type("nobody");
    controller->OnPowerButtonPressed();
    Settle();
    EXPECT_EQ(State(), "AppStateEnterUserName");
    Type("nobody");
    Left();  // CANCEL: through the application start, which asks for the login again
    EXPECT_TRUE(log.Contains("-> AppStart"));
    EXPECT_EQ(State(), "AppStateEnterUserName");
}

// A directory that accepts and never answers: the name screen stays with the
// operator while the directory is asked, and an answer that comes after that
// screen was left is dropped, not handed to a state that no longer exists.
TEST_F(LoginUiTest, ADirectoryAnswerAfterTheNameScreenWasLeftIsDropped)
{
    kesto::testing::SilentDirectory silent;
    ASSERT_NO_FATAL_FAILURE(UseSilentDirectory(silent));

    EnterLogin();
    Type("jdoe");
    EXPECT_EQ(State(), "AppStateEnterUserName") << "waiting for the directory, the screen is not held";
    EnterLogin();  // a new name screen; the one that asked is gone
    ASSERT_TRUE(HangUpUntil(silent, [this] { return log.Contains("Failed to connect to '127.0.0.1'"); }));
    kesto::testing::RunUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(State(), "AppStateEnterUserName");

    // Asked from the screen that is shown, the directory's refusal is shown.
    Type("jdoe");
    EXPECT_TRUE(HangUpUntil(silent, [this] { return State() == "InvalidOrBlockedUser"; }));
}

TEST_F(LoginUiTest, WrongPasswordDialogAndTheThirdFailureBlocks)
{
    EnterLogin();
    Type("op1");
    const user::SessionId session = dynamic_cast<AppStateEnterPassword&>(*controller->GetCurrentState()).GetSession();
    Type("wrong-1");
    ASSERT_EQ(State(), "WrongPassword");
    EXPECT_NE(Dialog().find("INCORRECT"), std::string::npos);
    Left();  // CANCEL: the password of the same session again
    ASSERT_EQ(State(), "AppStateEnterPassword");
    EXPECT_EQ(dynamic_cast<AppStateEnterPassword&>(*controller->GetCurrentState()).GetSession(), session);
    Type("wrong-2");
    ASSERT_EQ(State(), "WrongPassword");
    Left();
    Type("wrong-3");
    EXPECT_EQ(State(), "InvalidOrBlockedUser");
    EXPECT_NE(Dialog().find("BLOCKED"), std::string::npos);
    EXPECT_TRUE(userManager->IsUserBlocked("op1"));

    // RETRY in the wrong-password dialog starts again at the application start.
    ASSERT_EQ(userManager->AddUser("op2", "secret22", UserType::kOperator), kesto::kNoError);
    EnterLogin();
    Type("op2");
    Type("wrong");
    Right();
    EXPECT_EQ(State(), "AppStateEnterUserName");
}

TEST_F(LoginUiTest, ABrowserLoginDoesNotLetAnOperatorPastThePassword)
{
    ASSERT_EQ(userManager->AddUser("ua", "admin-pass", UserType::kUserAdmin), kesto::kNoError);
    LogInWeb("ua", "admin-pass");
    EnterLogin();
    Type("op1");
    EXPECT_EQ(State(), "AppStateEnterPassword") << "asked for the password, not sent to the menu";
    EXPECT_EQ(Domain(), "Login");
}

TEST_F(LoginUiTest, ExpiredPasswordIsChangedAndTheOperatorLoggedIn)
{
    AddExpiringOperator("exp", "old-pass-1");
    now += 32 * kDay;
    EnterLogin();
    Type("exp");
    ASSERT_EQ(Domain(), "ChangePassword") << "an expired password is not even asked";
    EXPECT_EQ(State(), "WaitForCurrentPassword");
    EXPECT_NE(Keyboard().find(">CURRENT PASSWORD<"), std::string::npos);
    Type("old-pass-1");
    ASSERT_EQ(State(), "WaitForNewPassword");
    Type("new-pass-2");
    ASSERT_EQ(State(), "WaitForNewPasswordConfirmation");
    Type("new-pass-2");
    ASSERT_EQ(State(), "PasswordChangedSuccessfully");
    EXPECT_EQ(configurationFile->GetJson()["LocalUI"]["PasswordChangedInfoDurationMs"].asUInt(), 1500U)
        << "the default is written into the configuration";
    local_ui::testing::SaveScreenshot(*window, "PasswordChanged");
    Advance(1499ms);
    EXPECT_EQ(State(), "PasswordChangedSuccessfully");
    Advance(1ms);
    EXPECT_EQ(Domain(), "MenuScreen");
    const user::SessionId session = loginService->GetSessionId();
    EXPECT_TRUE(userManager->IsLoggedIn(session));
    EXPECT_EQ(userManager->GetUniqueName(session), "exp");
    EXPECT_EQ(CountRows("4|User changed password"), 1);
    EXPECT_TRUE(userManager->IsPasswordCorrect("exp", "new-pass-2"));
}

TEST_F(LoginUiTest, PasswordThatExpiresWhileTypedShowsTheNoticeThenTheChange)
{
    AddExpiringOperator("exp", "old-pass-1");
    now += 29 * kDay;
    EnterLogin();
    Type("exp");
    ASSERT_EQ(State(), "AppStateEnterPassword");
    now += 3 * kDay;
    Type("old-pass-1");
    EXPECT_NE(Svg("InfoScreen").find("EXPIRED"), std::string::npos);
    Advance(1499ms);
    EXPECT_EQ(Domain(), "Login");
    Advance(1ms);
    EXPECT_EQ(Domain(), "ChangePassword");

    // Leaving before the notice ends cancels the change.
    controller->ChangeToDomainLogin();
    Settle();
    Type("exp");
    ASSERT_EQ(Domain(), "ChangePassword");
}

class ChangePasswordUiTest : public LoginUiTest {
protected:
    // The operator logged in at the instrument, in the sub-menu's password change.
    void EnterFromMenu()
    {
        EnterLogin();
        Type("op1");
        Type("secret12");
        ASSERT_EQ(Domain(), "SamplingPrepare");
        session = loginService->GetSessionId();
        controller->ChangeToDomainMenuScreen();
        Settle();
        controller->ChangeToDomainChangePassword(session);
        Settle();
        ASSERT_EQ(State(), "WaitForCurrentPassword");
    }
    user::SessionId session = 0;
};

TEST_F(ChangePasswordUiTest, RefusedNewPasswordsAndRetryAsksForTheNewOneOnly)
{
    SetSetting<bool>("PreventCommonPasswords", false);
    EnterFromMenu();
    Type("secret12");
    ASSERT_EQ(State(), "WaitForNewPassword");
    Type("secret12");
    EXPECT_EQ(State(), "PasswordIsNotCompliant") << "the current password again";
    EXPECT_NE(Dialog().find("COMPLIANT"), std::string::npos);
    Right();
    ASSERT_EQ(State(), "WaitForNewPassword");
    Type("fresh-1");
    ASSERT_EQ(State(), "WaitForNewPasswordConfirmation");
    Type("");
    EXPECT_EQ(State(), "PasswordConfirmationFailed") << "an empty confirmation differs";
    EXPECT_NE(Dialog().find("CONFIRMED"), std::string::npos);
    Right();
    ASSERT_EQ(State(), "WaitForNewPassword");
    Type("fresh-1");
    Type("fresh-2");
    ASSERT_EQ(State(), "PasswordConfirmationFailed");
    Left();
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_TRUE(userManager->IsPasswordCorrect("op1", "secret12")) << "nothing changed";
    EXPECT_EQ(CountRows("4|User changed password"), 0);

    // From the menu the user is logged in already: no second log-in.
    controller->ChangeToDomainChangePassword(session);
    Settle();
    Type("secret12");
    Type("fresh-3");
    Type("fresh-3");
    ASSERT_EQ(State(), "PasswordChangedSuccessfully");
    controller->OnPowerButtonPressed();
    Settle();
    EXPECT_EQ(Domain(), "MenuScreen");
    EXPECT_EQ(loginService->GetSessionId(), session);
    EXPECT_EQ(CountRows("4|User changed password"), 1);
}

// The current password's check and the new password's hash take a large part
// of a second each: the screen goes on drawing while they are made, and the
// change then runs on the loop with every hash it needs ready-made.
TEST_F(ChangePasswordUiTest, TheCurrentAndTheNewPasswordAreHashedOffTheMainLoop)
{
    SetSetting<bool>("PreventCommonPasswords", false);
    EnterFromMenu();
    {
        HeldHashes hashes;
        TypeOnly("secret12");
        ASSERT_TRUE(kesto::testing::RunUntil([&] { return hashes.Held() > 0 || hashes.OnLoop() > 0; },
                                             std::chrono::seconds(60)));
        EXPECT_EQ(hashes.OnLoop(), 0) << "the current password was hashed on the main loop";
        EXPECT_TRUE(LoopTurns(20)) << "the loop stood still while the hash was made";
        EXPECT_EQ(State(), "WaitForCurrentPassword");
        hashes.Release();
        AfterHashes();
        EXPECT_EQ(hashes.OnLoop(), 0);
    }
    ASSERT_EQ(State(), "WaitForNewPassword");
    Type("fresh-1");
    ASSERT_EQ(State(), "WaitForNewPasswordConfirmation");
    {
        HeldHashes hashes;
        TypeOnly("fresh-1");
        ASSERT_TRUE(kesto::testing::RunUntil([&] { return hashes.Held() > 0 || hashes.OnLoop() > 0; },
                                             std::chrono::seconds(60)));
        EXPECT_TRUE(LoopTurns(20)) << "the loop stood still while the hashes were made";
        TypeOnly("fresh-1");  // a second Enter meanwhile changes nothing
        Settle();
        EXPECT_EQ(State(), "WaitForNewPasswordConfirmation");
        hashes.Release();
        AfterHashes();
        EXPECT_EQ(hashes.OnLoop(), 0) << "the change hashed on the main loop";
        ASSERT_EQ(State(), "PasswordChangedSuccessfully");
    }
    EXPECT_EQ(CountRows("4|User changed password"), 1);
    EXPECT_TRUE(userManager->IsPasswordCorrect("op1", "fresh-1"));
}

TEST_F(ChangePasswordUiTest, PolicyLevelAndCommonPasswords)
{
    struct Case {
        int level;
        bool prevent;
        const char* password;
        const char* state;
    };
    user::SetCommonPasswords({"password1"});
    const Case cases[] = {
        {0, false, "password1", "WaitForNewPasswordConfirmation"},
        {0, true, "password1", "PasswordIsNotCompliant"},
        {0, true, "x", "WaitForNewPasswordConfirmation"},
        {4, false, "Str0ng-and-long!", "PasswordIsNotCompliant"},
        {-1, false, "Str0ng-and-long!", "PasswordIsNotCompliant"},
    };
    EnterFromMenu();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + (c.prevent ? " prevent " : " ") + c.password);
        SetSetting<int>("OperatorPasswordPolicy", c.level);
        SetSetting<bool>("PreventCommonPasswords", c.prevent);
        controller->ChangeToDomainChangePassword(session);
        Settle();
        Type("secret12");
        ASSERT_EQ(State(), "WaitForNewPassword");
        Type(c.password);
        EXPECT_EQ(State(), c.state);
        controller->ChangeToDomainMenuScreen();
        Settle();
    }
    user::ResetPasswordRules();
}

TEST_F(ChangePasswordUiTest, WrongCurrentPasswordsCountAndTheThirdBlocksAndEndsTheSession)
{
    EnterFromMenu();
    Type("wrong-1");
    ASSERT_EQ(State(), "IncorrectPassword");
    EXPECT_NE(Dialog().find("INCORRECT"), std::string::npos);
    Right();  // RETRY
    ASSERT_EQ(State(), "WaitForCurrentPassword");
    Type("wrong-2");
    controller->OnPowerButtonPressed();  // like RETRY
    Settle();
    ASSERT_EQ(State(), "WaitForCurrentPassword");
    Type("wrong-3");
    EXPECT_EQ(State(), "UserBlocked");
    EXPECT_NE(Dialog().find("BLOCKED"), std::string::npos);
    EXPECT_TRUE(userManager->IsUserBlocked("op1"));
    Settle();
    EXPECT_EQ(State(), "UserBlocked") << "the dialog stays until it is answered";
    Right();
    EXPECT_FALSE(userManager->DoesLoginSessionExist(session));
    EXPECT_TRUE(loginService->IsLoggedOut());
    EXPECT_TRUE(log.Contains("-> AppStart"));
    EXPECT_EQ(State(), "AppStateEnterUserName") << "the application start asks for a login again";
}

TEST_F(ChangePasswordUiTest, CancelAfterAWrongCurrentPasswordReturnsToTheDomainBelow)
{
    EnterFromMenu();
    Type("wrong-1");
    ASSERT_EQ(State(), "IncorrectPassword");
    Left();
    EXPECT_EQ(Domain(), "MenuScreen");
    // A correct current password resets the count: two more failures do not block.
    controller->ChangeToDomainChangePassword(session);
    Settle();
    Type("secret12");
    ASSERT_EQ(State(), "WaitForNewPassword");
    controller->ChangeToDomainMenuScreen();
    Settle();
    for (int i = 0; i < 2; ++i) {
        controller->ChangeToDomainChangePassword(session);
        Settle();
        Type("wrong");
        ASSERT_EQ(State(), "IncorrectPassword");
        Left();
    }
    EXPECT_FALSE(userManager->IsUserBlocked("op1"));
}

// A directory user confirms the current password while the directory accepts
// and never answers: the screen stays with the user, a second Enter meanwhile
// asks nothing, and an answer that comes after the screen was left is dropped
// but still counts.
TEST_F(ChangePasswordUiTest, ASilentDirectoryNeitherHoldsNorConfusesTheCurrentPasswordScreen)
{
    kesto::testing::SilentDirectory silent;
    ASSERT_NO_FATAL_FAILURE(UseSilentDirectory(silent));
    // The directory store holds the user as after a login at the instrument.
    const auto jdoe = std::make_shared<user::ActiveDirectoryUser>("jdoe", "John", "Doe");
    userManager->GetActiveDirectoryUserStore()->KeepUser(jdoe);
    ASSERT_EQ(userManager->OpenLoginSessionForUser(&session, jdoe, true), kesto::kNoError);

    controller->ChangeToDomainChangePassword(session);
    Settle();
    ASSERT_EQ(State(), "WaitForCurrentPassword");
    Type("guess1");
    Type("guess2");
    EXPECT_EQ(State(), "WaitForCurrentPassword") << "waiting for the directory, the screen is not held";
    controller->ChangeToDomainMenuScreen();
    Settle();
    ASSERT_TRUE(HangUpUntil(silent, [this] { return userManager->GetFailedLoginAttempts(session) == 1U; }));
    // A second question, had the Enter asked one, is answered meanwhile.
    HangUpUntil(silent, [] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(Domain(), "MenuScreen") << "the late answer leads nowhere";
    EXPECT_EQ(userManager->GetFailedLoginAttempts(session), 1U) << "the Enter typed while waiting asked nothing";

    // Asked from the screen that is shown, the refusal is shown; a question
    // still queued before it would be counted first.
    controller->ChangeToDomainChangePassword(session);
    Settle();
    Type("guess3");
    EXPECT_TRUE(HangUpUntil(silent, [this] { return State() == "IncorrectPassword"; }));
    EXPECT_EQ(userManager->GetFailedLoginAttempts(session), 2U);
}

}  // namespace
}  // namespace korvan::core::testing
