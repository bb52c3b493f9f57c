#include "korvan-logic/user/ActiveDirectory.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/ad/ActiveDirectoryAdapter.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/Slapd.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "UserTestSupport.h"

namespace korvan::user {
namespace {

using kesto::testing::Slapd;

// One server for all tests of this file: starting it takes a moment.
Slapd& Server()
{
    static Slapd server;
    return server;
}

class DirectoryTest : public testing::UserFixture {
protected:
    void SetUp() override
    {
        UserFixture::SetUp();
        ASSERT_TRUE(Server().IsRunning()) << "slapd did not start; see " << Server().Dir() / "setup.log";
        std::filesystem::create_directories(dir.Path() / "config");
        locator = std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir.Path().string(), ""});
    }
    // Counts the loop's turns by a short timer, while the task returned lives.
    auto CountTurns(int& turns)
    {
        return mainloop->CreateTimerTask(
            [&turns] {
                ++turns;
                return true;
            },
            std::chrono::milliseconds(5));
    }
    kesto::PublicActiveDirectory Settings(bool secure, const std::string& authentication = "simple",
                                          const std::string& ca = Server().CaPem())
    {
        return kesto::PublicActiveDirectory(true, "127.0.0.1", secure ? Server().LdapsPort() : Server().LdapPort(),
                                            authentication, secure, Slapd::kTechnicalDn, "tech", Slapd::kBase,
                                            "(&(objectClass=inetOrgPerson)(sAMAccountName=[USERNAME]))", "ca.pem",
                                            kesto::EncodeBase64(ca));
    }
    std::shared_ptr<ActiveDirectoryAccess> Access(const kesto::PublicActiveDirectory& settings)
    {
        return std::make_shared<ActiveDirectoryAccess>(nullptr, locator, settings,
                                                       kesto::SecretActiveDirectory{"tech-pass"});
    }

    // A user manager as at the instrument: user management on, a login
    // service, and the directory's technical password stored; the directory
    // itself is switched on by the test.
    std::shared_ptr<UserManager> DirectoryUsers()
    {
        auto users = std::make_shared<UserManager>(locator, OpenListFile(), nullptr, nullptr, nullptr, Repository(),
                                                   nullptr, mainloop);
        users->Initialize(nullptr);
        users->SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
        users->SetLoginService(std::make_shared<LoginService>());
        Repository()
            ->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory")
            ->SetValue(kesto::SecretActiveDirectory{"tech-pass"});
        return users;
    }
    kesto::SettingsValue<kesto::PublicActiveDirectory>* DirectorySetting()
    {
        return Repository()->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory");
    }

    std::shared_ptr<FileLocator> locator;
};

TEST_F(DirectoryTest, LooksUpAndChecksPasswordsOverLdaps)
{
    auto access = Access(Settings(true));
    struct stat info {};
    ASSERT_EQ(stat(access->GetCaCertificateFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    const auto user = access->GetUserWithUniqueName("jdoe");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetFullName(), kesto::UserName("John", "Doe"));
    EXPECT_EQ(user->GetUserType(), kesto::UserType::kOperator);
    EXPECT_TRUE(access->IsPasswordCorrect("jdoe", "jdoe-pass"));
    EXPECT_FALSE(access->IsPasswordCorrect("jdoe", "wrong"));

    const auto lonely = access->GetUserWithUniqueName("nofirst");
    ASSERT_TRUE(lonely);
    EXPECT_FALSE(lonely->GetFullName());

    kesto::testing::LogCapture log;
    EXPECT_FALSE(access->GetUserWithUniqueName("twin"));
    EXPECT_TRUE(log.Contains(kesto::ActiveDirectoryAdapter::kNotUnique));
    EXPECT_FALSE(access->GetUserWithUniqueName("*)(uid=*"));
    EXPECT_FALSE(access->GetUserWithUniqueName("jdo*"));
    EXPECT_FALSE(access->IsPasswordCorrect("jdo*", "jdoe-pass"));
    EXPECT_FALSE(access->GetUserWithUniqueName("*"));

    // A server certificate from another CA: nothing is found, no password is sent.
    auto other = Access(Settings(true, "simple", Server().OtherCaPem()));
    EXPECT_FALSE(other->GetUserWithUniqueName("jdoe"));
    EXPECT_FALSE(other->IsPasswordCorrect("jdoe", "jdoe-pass"));
    // The right CA again, on the same access: a changed CA counts at once.
    other->SetSettings(Settings(true));
    EXPECT_TRUE(other->IsPasswordCorrect("jdoe", "jdoe-pass"));
}

TEST_F(DirectoryTest, StartTlsOnPlainLdapAndItsAbsence)
{
    auto access = Access(Settings(false, "SIMPLE"));
    EXPECT_TRUE(access->IsPasswordCorrect("jdoe", "jdoe-pass"));

    Slapd plain(false);
    ASSERT_TRUE(plain.IsRunning());
    auto settings = Settings(false);
    settings.Port = plain.LdapPort();
    kesto::testing::LogCapture log;
    auto unsafe = Access(settings);
    EXPECT_FALSE(unsafe->GetUserWithUniqueName("jdoe"));
    EXPECT_TRUE(log.Contains("refused: the connection is not encrypted and StartTLS failed"));
}

TEST_F(DirectoryTest, FilterTemplateAuthenticationAndEmptyPassword)
{
    auto settings = Settings(true);
    settings.LdapSearchFilter = "(|(sAMAccountName=[USERNAME])(cn=[USERNAME]))";
    EXPECT_TRUE(Access(settings)->GetUserWithUniqueName("jdoe"));

    kesto::testing::LogCapture log;
    auto kerberos = Access(Settings(true, "kerberos"));
    EXPECT_FALSE(kerberos->GetUserWithUniqueName("jdoe"));
    EXPECT_TRUE(log.Contains("The authentication 'kerberos' is not supported"));

    // Unreachable: no server, so an empty password would be noticed only by the log.
    auto nowhere = Settings(true);
    nowhere.Port = Slapd::FreePort();
    log.Clear();
    EXPECT_FALSE(Access(nowhere)->IsPasswordCorrect("jdoe", ""));
    EXPECT_FALSE(log.Contains("Failed to connect"));
    EXPECT_FALSE(Access(nowhere)->IsPasswordCorrect("jdoe", "jdoe-pass"));
    EXPECT_TRUE(log.Contains("Failed to connect to '127.0.0.1'"));

    EXPECT_EQ(kesto::ActiveDirectoryAdapter::EscapeFilterValue(std::string("a*b(c)d\\e\0f", 11)),
              "a\\2ab\\28c\\29d\\5ce\\00f");
}

TEST_F(DirectoryTest, SilentServerGivesUpAfterTheTimeOut)
{
    kesto::testing::SilentDirectory silent;
    auto settings = Settings(true);
    settings.Port = silent.Port();
    auto access = Access(settings);
    access->SetTimeout(std::chrono::seconds(1));
    EXPECT_FALSE(access->GetUserWithUniqueName("jdoe"));
}

TEST_F(DirectoryTest, DirectoryOperatorsLogInAtTheInstrument)
{
    auto users = DirectoryUsers();
    ASSERT_EQ(users->AddUser("localop", "pw", kesto::UserType::kOperator), 0);

    auto* directory = DirectorySetting();
    directory->SetValue(Settings(true));
    users->UpdateActiveDirectorySettings();
    ASSERT_TRUE(users->GetActiveDirectoryUserStore());
    EXPECT_EQ(users->GetLocalUserStore()->GetLocalUser("localop")->GetUserStatus(), kesto::UserStatus::kArchived);

    SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "jdoe"), 0);
    EXPECT_EQ(users->LogIn(session, "wrong"), 10288);
    EXPECT_EQ(users->LogIn(session, ""), 10288);
    EXPECT_EQ(users->LogIn(session, "jdoe-pass"), 0);
    EXPECT_EQ(users->GetFullName(session), kesto::UserName("John", "Doe"));
    EXPECT_EQ(users->LogOut(session), 0);
    EXPECT_FALSE(users->GetActiveDirectoryUserStore()->FindKeptUser("jdoe"));

    auto off = Settings(true);
    off.Enable = false;
    directory->SetValue(off);
    users->UpdateActiveDirectorySettings();
    EXPECT_FALSE(users->GetActiveDirectoryUserStore());
    EXPECT_FALSE(users->DoesUserExist("jdoe"));
    directory->SetValue(Settings(true));
    users->UpdateActiveDirectorySettings();
    users->UpdateActiveDirectorySettings();
    EXPECT_TRUE(users->DoesUserExist("jdoe"));
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "jdoe"), 0);
    EXPECT_EQ(users->LogIn(session, "jdoe-pass"), 0) << "exactly one directory store answers";
}

// The directory finds "jdoe" under any case and with blanks around it: failed
// logins under every spelling count against one account, which then stays
// blocked whichever spelling comes next.
TEST_F(DirectoryTest, EverySpellingOfADirectoryUserCountsAsOneAccount)
{
    auto users = DirectoryUsers();
    DirectorySetting()->SetValue(Settings(true));
    users->UpdateActiveDirectorySettings();

    const std::vector<std::string> spellings{"jdoe", "JDOE", "JdOe", "jdoe ", " jdoe", "Jdoe"};
    int refused = 0;
    int blocked = 0;
    for (const auto& spelling : spellings) {
        SessionId session = 0;
        ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, spelling), 0) << "'" << spelling << "'";
        EXPECT_EQ(users->GetUniqueName(session), "jdoe");
        const auto code = users->LogIn(session, "wrong");
        refused += code == 10288 ? 1 : 0;
        blocked += code == 10591 ? 1 : 0;
    }
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(blocked, 4);
    for (const auto& spelling : spellings) {
        SessionId session = 0;
        ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, spelling), 0);
        EXPECT_EQ(users->LogIn(session, "jdoe-pass"), 10591) << "'" << spelling << "'";
    }
}

// The login screens ask the directory off the loop: a server that accepts and
// never answers costs the loop nothing, and the login still ends with the
// directory's refusal (user not found; a wrong password, counted).
TEST_F(DirectoryTest, ASilentDirectoryNeverHoldsTheLoopAndTheLoginEndsWithItsRefusal)
{
    auto users = DirectoryUsers();
    auto* directory = DirectorySetting();
    kesto::testing::SilentDirectory silent;
    auto settings = Settings(true);
    settings.Port = silent.Port();
    directory->SetValue(settings);
    users->UpdateActiveDirectorySettings();
    // Each call waits this long on the silent server.
    users->GetActiveDirectoryAccess()->SetTimeout(std::chrono::seconds(1));
    // Turns of the loop: without the worker the loop
    // would stand still for the whole time-out, and the answer would come in
    // the turn that asked (or the next), however fast the machine.
    int turns = 0;
    auto tick = CountTurns(turns);

    // Asked from a task of the loop, as the screen asks.
    auto requester = std::make_shared<int>(0);
    std::optional<std::pair<kesto::ErrorCode, SessionId>> opened;
    int askedAt = 0;
    int answeredAt = 0;
    auto ask = mainloop->CreateIdleTask([&] {
        users->OpenLoginSessionWithUsernameAsync("jdoe", requester, [&](kesto::ErrorCode c, SessionId s) {
            opened = std::make_pair(c, s);
            answeredAt = turns;
        });
        askedAt = turns;
        return false;
    });
    ASSERT_TRUE(kesto::testing::RunUntil([&opened] { return opened.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(opened->first, UserManager::kUserNotFound);
    EXPECT_GE(answeredAt - askedAt, 2) << "the loop went on while the server was asked";

    // A user found while the server answered; then it falls silent.
    directory->SetValue(Settings(true));
    users->UpdateActiveDirectorySettings();
    opened.reset();
    users->OpenLoginSessionWithUsernameAsync("JDOE", requester, [&opened](kesto::ErrorCode c, SessionId s) {
        opened = std::make_pair(c, s);
    });
    ASSERT_TRUE(kesto::testing::RunUntil([&opened] { return opened.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(opened->first, kesto::kNoError);
    const SessionId session = opened->second;
    EXPECT_EQ(users->GetUniqueName(session), "jdoe");
    directory->SetValue(settings);
    users->UpdateActiveDirectorySettings();
    users->GetActiveDirectoryAccess()->SetTimeout(std::chrono::seconds(1));

    std::optional<kesto::ErrorCode> loggedIn;
    auto check = mainloop->CreateIdleTask([&] {
        users->LogInAsync(session, "jdoe-pass", requester, [&](kesto::ErrorCode c) {
            loggedIn = c;
            answeredAt = turns;
        });
        askedAt = turns;
        return false;
    });
    ASSERT_TRUE(kesto::testing::RunUntil([&loggedIn] { return loggedIn.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(*loggedIn, UserManager::kWrongPassword);
    EXPECT_FALSE(users->IsLoggedIn(session));
    EXPECT_GE(answeredAt - askedAt, 2) << "the loop went on while the server was asked";

    // Whoever asked has gone (the screen was left): the answer is dropped, but
    // the failed check still counts, and the third blocks.
    loggedIn.reset();
    auto gone = std::make_shared<int>(0);
    users->LogInAsync(session, "jdoe-pass", gone, [&loggedIn](kesto::ErrorCode c) { loggedIn = c; });
    gone.reset();
    ASSERT_TRUE(kesto::testing::RunUntil([&] { return users->GetFailedLoginAttempts(session) == 2U; },
                                         std::chrono::seconds(30)));
    EXPECT_FALSE(loggedIn.has_value());
    users->LogInAsync(session, "jdoe-pass", requester, [&loggedIn](kesto::ErrorCode c) { loggedIn = c; });
    ASSERT_TRUE(kesto::testing::RunUntil([&loggedIn] { return loggedIn.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(*loggedIn, UserManager::kUserBlocked);
}

// The password typed again for a confirmation: a directory user's is checked
// off the loop. A silent server costs the loop nothing, the check ends with the
// refusal, and every wrong answer counts by the directory's account name, also
// when nobody waits for it any more.
TEST_F(DirectoryTest, ASilentDirectoryNeverHoldsTheLoopWhileAPasswordIsConfirmed)
{
    auto users = DirectoryUsers();
    auto* directory = DirectorySetting();
    directory->SetValue(Settings(true));
    users->UpdateActiveDirectorySettings();
    // Held by the directory store from now on, as while logged in (a login here
    // would hold the settings changes below for approval).
    SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSessionWithUsername(&session, "JDOE"), 0);

    int turns = 0;
    auto tick = CountTurns(turns);
    auto requester = std::make_shared<int>(0);
    std::optional<kesto::ErrorCode> answer;
    int askedAt = 0;
    int answeredAt = 0;
    auto verify = [&](const std::string& password, const std::shared_ptr<int>& asking) {
        answer.reset();
        users->VerifyPasswordAsync(session, password, asking, [&](kesto::ErrorCode c) {
            answer = c;
            answeredAt = turns;
        });
        askedAt = turns;
    };
    auto answered = [&answer] {
        return kesto::testing::RunUntil([&answer] { return answer.has_value(); }, std::chrono::seconds(30));
    };
    // A real server first: a wrong password counts, the right one starts the count again.
    verify("wrong", requester);
    ASSERT_TRUE(answered());
    EXPECT_EQ(*answer, UserManager::kWrongPassword);
    EXPECT_EQ(users->GetFailedLoginAttempts(session), 1U);
    verify("jdoe-pass", requester);
    ASSERT_TRUE(answered());
    EXPECT_EQ(*answer, kesto::kNoError);
    EXPECT_EQ(users->GetFailedLoginAttempts(session), 0U);

    kesto::testing::SilentDirectory silent;
    auto settings = Settings(true);
    settings.Port = silent.Port();
    directory->SetValue(settings);
    users->UpdateActiveDirectorySettings();
    users->GetActiveDirectoryAccess()->SetTimeout(std::chrono::seconds(1));
    // A directory user's password cannot be changed here: refused without
    // sending the current password to the server.
    EXPECT_EQ(users->ChangePassword(session, "jdoe-pass", "new-pass"), ActiveDirectoryUser::kRefused);
    EXPECT_EQ(users->GetFailedLoginAttempts(session), 0U);

    answer.reset();
    auto ask = mainloop->CreateIdleTask([&] {
        verify("jdoe-pass", requester);
        return false;
    });
    ASSERT_TRUE(answered());
    EXPECT_EQ(*answer, UserManager::kWrongPassword) << "no answer from the server proves nothing";
    EXPECT_GE(answeredAt - askedAt, 2) << "the loop went on while the server was asked";

    // The screen was left: nothing is answered, the guess still counts.
    auto gone = std::make_shared<int>(0);
    verify("jdoe-pass", gone);
    gone.reset();
    ASSERT_TRUE(kesto::testing::RunUntil([&] { return users->GetFailedLoginAttempts(session) == 2U; },
                                         std::chrono::seconds(30)));
    EXPECT_FALSE(answer.has_value());
    verify("jdoe-pass", requester);
    ASSERT_TRUE(answered());
    EXPECT_EQ(*answer, UserManager::kUserBlocked);
    EXPECT_TRUE(users->IsUserBlocked("jdoe"));
}

}  // namespace
}  // namespace korvan::user
