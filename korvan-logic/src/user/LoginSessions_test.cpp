#include "user/LoginSessions.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "korvan-logic/user/LoginSession.h"
#include "UserRoomsTestSupport.h"

namespace korvan::user {
namespace {

// The session table with a virtual clock; a dropped logged-in session is
// logged out through the callback, as the login paths do it.
class LoginSessionsTest : public ::testing::Test {
protected:
    LoginSessionsTest()
    {
        sessions.SetMonotonicClock([this] { return clock; });
    }
    std::shared_ptr<LoginSession> Add(const std::string& name, bool onInstrument, bool loggedIn)
    {
        auto session = std::make_shared<LoginSession>(name, onInstrument);
        if (loggedIn) {
            session->SetLoggedIn();
        }
        sessions.AddLoginSession(session);
        return session;
    }

    std::unique_ptr<UserStores> stores = testing::MakeStores();
    kesto::Duration clock{};
    std::vector<SessionId> loggedOut;
    LoginSessions sessions{nullptr, *stores, std::chrono::minutes(30), false, [this](SessionId id) {
                               loggedOut.push_back(id);
                               sessions.GetLoginSession(id)->SetLoggedOut();
                           }};
};

// Idle web sessions end, a logged-in one through the logout; the userless
// session and a login at the instrument are not the idle expiry's to end.
TEST_F(LoginSessionsTest, ExpiryDropsIdleWebSessionsAndLogsOutOnlyTheLoggedIn)
{
    const auto webWaiting = Add("a", false, false);
    const auto webLoggedIn = Add("b", false, true);
    const auto instrumentWaiting = Add("c", true, false);
    const auto instrumentLoggedIn = Add("d", true, true);
    const auto userless = std::make_shared<LoginSession>();
    sessions.AddLoginSession(userless);
    const auto token = *sessions.GetSessionToken(webLoggedIn->GetId());

    clock += std::chrono::minutes(30);
    sessions.ExpireIdleSessions();
    EXPECT_EQ(sessions.GetLoginSessionCount(), 5U) << "thirty minutes are not yet idle";

    clock += std::chrono::seconds(1);
    sessions.ExpireIdleSessions();
    EXPECT_EQ(loggedOut, std::vector<SessionId>{webLoggedIn->GetId()});
    for (const auto& gone : {webWaiting, webLoggedIn, instrumentWaiting}) {
        EXPECT_FALSE(sessions.GetLoginSession(gone->GetId())) << gone->GetUniqueName();
    }
    EXPECT_TRUE(sessions.GetLoginSession(instrumentLoggedIn->GetId()));
    EXPECT_TRUE(sessions.GetLoginSession(UserlessSessionId));
    EXPECT_FALSE(sessions.ResolveSessionToken(token));
}

// A browser's open proves nobody and never ends another session of the name;
// an open at the instrument replaces every session of it.
TEST_F(LoginSessionsTest, OnlyAnOpenAtTheInstrumentReplacesSessionsOfTheSameName)
{
    const auto first = Add("ua", false, false);
    const auto second = Add("ua", false, false);
    EXPECT_TRUE(sessions.GetLoginSession(first->GetId()));
    EXPECT_EQ(sessions.GetLoginSessionCount(), 2U);
    const auto atInstrument = Add("ua", true, false);
    EXPECT_EQ(sessions.GetSessionIds(), std::vector<SessionId>{atInstrument->GetId()});
    EXPECT_TRUE(loggedOut.empty());

    const auto removed = sessions.RemoveLoginSession(Add("ub", false, true)->GetId());
    ASSERT_TRUE(removed);
    EXPECT_EQ(loggedOut, std::vector<SessionId>{removed->GetId()}) << "a logged-in session is logged out first";
    EXPECT_FALSE(sessions.RemoveLoginSession(removed->GetId()));
}

}  // namespace
}  // namespace korvan::user
