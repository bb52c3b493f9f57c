/*
 * Runs InitializeNewSite on real stores in memory, with faked session rights and a mode callback
 * that only counts its calls, so a refusal shows as its error code, a count of zero and an
 * unchanged mode.
 */
#include "user/UserSite.h"

#include <gtest/gtest.h>

#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "UserRoomsTestSupport.h"
#include "UserTestSupport.h"

namespace korvan::user {
namespace {

using kesto::UserType;

class UserSiteTest : public testing::UserFixture {
protected:
    // The smallest list the rule accepts: one system administrator and two user administrators.
    // The order matters, as the test drops users from the end and renames the third.
    static std::vector<SiteUserData> FirstUsers()
    {
        return {{"sa", "Sam", "Sys", "sa-pass", UserType::kSysAdmin, 0},
                {"ua1", "Ulla", "One", "ua1-pass", UserType::kUserAdmin, 0},
                {"ua2", "Uwe", "Two", "ua2-pass", UserType::kUserAdmin, 0}};
    }
};

// A new site replaces the whole user list, so every refusal comes before the
// mode change that empties it: the right, the administrators, the names.
TEST_F(UserSiteTest, ANewSiteIsRefusedBeforeTheListIsTouched)
{
    struct Case {
        const char* what;
        UserManagementMode mode;
        bool loggedIn;
        UserType type;
        int drop;  // users left out of the first list
        bool twice;
        kesto::ErrorCode expected;
    };
    const Case cases[] = {
        {"userless, one administrator short", UserManagementMode::kUserless, false, UserType::kOperator, 1, false,
         static_cast<kesto::ErrorCode>(10521)},
        {"with users, nobody logged in", UserManagementMode::kUserManagementEnabled, false, UserType::kSysAdmin, 0,
         false, UserManager::kUserNotLoggedIn},
        {"with users, a user administrator", UserManagementMode::kUserManagementEnabled, true, UserType::kUserAdmin,
         0, false, UserManager::kNotAllowed},
        {"a name twice", UserManagementMode::kUserManagementEnabled, true, UserType::kSysAdmin, 0, true,
         LocalUserStore::kUserExists},
    };
    for (const auto& c : cases) {
        const auto stores = testing::MakeStores(Repository());
        // Decides whether the right is checked at all: userless mode lets the call through without
        // a login, so the first case gets as far as counting administrators.
        stores->Local()->SetUserManagementMode(c.mode);
        testing::FakeSessionRights rights;
        rights.loggedIn = c.loggedIn;
        rights.type = c.type;
        int modeChanges = 0;
        UserSite site(*stores, rights, UserAudit(nullptr), [&](UserManagementMode, bool, bool) { ++modeChanges; });
        auto loginService = std::make_shared<LoginService>();
        // InitializeNewSite takes its session from the login service. With session 0 the fake
        // rights would report nobody logged in, and the user administrator case would not reach
        // kNotAllowed.
        loginService->RegisterLoginWithSessionId(testing::FakeSessionRights::kSession);
        site.SetLoginService(loginService);
        auto users = FirstUsers();
        // With drop 1 the list keeps sa and ua1: one user administrator where two are needed,
        // hence 10521.
        users.resize(users.size() - c.drop);
        if (c.twice) {
            // Needs drop 0, or index 2 is out of range. The type stays kUserAdmin, so the count of
            // two still passes and only the name check refuses.
            users[2].uniqueName = "ua1";
        }
        EXPECT_EQ(site.InitializeNewSite(users), c.expected) << c.what;
        EXPECT_EQ(modeChanges, 0) << c.what;
        EXPECT_EQ(stores->GetMode(), c.mode) << c.what;
    }
}

}  // namespace
}  // namespace korvan::user
