/*
 * Checks the single login record and, through a user manager with one user, the session queries of
 * its interface. The first test registers logins and logouts in turn and reads the state after
 * them. The second takes a session from opened to logged in, then puts the same questions to ids
 * that no session has.
 */
#include "korvan-logic/user/LoginService.h"

#include <gtest/gtest.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/user/UserManager.h"

namespace korvan::user {
namespace {

TEST(LoginServiceTest, RegistrationsAndLogoutsFollowTheLastCall)
{
    kesto::testing::LogCapture log;
    LoginService service;
    EXPECT_TRUE(service.IsLoggedOut());
    EXPECT_FALSE(service.IsLoggedIn());
    EXPECT_EQ(service.GetSessionId(), 0U);

    service.RegisterLoginWithSessionId(5);
    service.RegisterLoginWithSessionId(7);
    EXPECT_EQ(service.GetSessionId(), 7U);
    EXPECT_TRUE(service.IsLoggedIn());
    EXPECT_EQ(log.Count("New login registered"), 2);

    // Any logout clears the registration, whichever session it names.
    service.RegisterLogoutWithSessionId(5);
    EXPECT_TRUE(service.IsLoggedOut());
    EXPECT_EQ(service.GetSessionId(), 0U);
    EXPECT_TRUE(log.Contains("Logout for current session registered"));

    // Registering 0 counts as no login, because the service tells its state from the id alone.
    service.RegisterLoginWithSessionId(0);
    EXPECT_TRUE(service.IsLoggedOut());
}

TEST(UserManagerInterfaceTest, SessionQueriesAnswerForTheSessionUserAndEmptyForUnknownIds)
{
    auto users = std::make_shared<UserManager>(std::make_shared<kesto::glib::Mainloop>());
    users->AddUser("olga", "pw", kesto::UserType::kUserAdmin, "Olga", "Admin");
    SessionId session = 0;
    ASSERT_EQ(users->OpenLoginSession(&session, "olga"), kesto::kNoError);
    IUserManager& view = *users;

    // Opened but not logged in still names its user.
    EXPECT_EQ(view.GetFullName(session), kesto::UserName("Olga", "Admin"));
    EXPECT_EQ(view.GetUserType(session), kesto::UserType::kUserAdmin);
    EXPECT_EQ(view.GetUniqueName(session), "olga");
    // Rights come with the login only.
    EXPECT_FALSE(view.IsUserOfType(session, kesto::UserType::kUserAdmin));
    ASSERT_EQ(users->LogIn(session, "pw"), kesto::kNoError);
    EXPECT_TRUE(view.IsUserOfType(session, kesto::UserType::kUserAdmin));
    // The match is by exact type here: a user administrator does not pass as an operator.
    EXPECT_FALSE(view.IsUserOfType(session, kesto::UserType::kOperator));

    // Ids are drawn at random, so session + 100 is for all practical purposes an id nobody holds;
    // 0 is never drawn for a session.
    for (const SessionId unknown : {SessionId{0}, session + 100}) {
        EXPECT_FALSE(view.GetFullName(unknown));
        EXPECT_FALSE(view.GetUserType(unknown));
        EXPECT_FALSE(view.GetUniqueName(unknown));
        EXPECT_FALSE(view.GetCompanyTag(unknown));
        EXPECT_FALSE(view.IsUserOfType(unknown, kesto::UserType::kUndefined));
    }
}

}  // namespace
}  // namespace korvan::user
