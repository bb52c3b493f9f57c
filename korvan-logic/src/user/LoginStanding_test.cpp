#include <ctime>
#include <functional>
#include <map>
#include <string>

#include <sodium.h>

#include <gtest/gtest.h>

#include "kesto-utils/Encoding.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/user/token/TokenUserStore.h"
#include "UserTestSupport.h"
#include "user/LoginStanding.h"

namespace korvan::user {
namespace {

using kesto::UserStatus;
using kesto::UserType;

constexpr const char* kLapseRow = "Login ended by a change of the user's record";
constexpr kesto::DateTime kDay = 24 * 3600;

class LoginStandingTest : public testing::UserFixture {
protected:
    struct Instrument {
        std::shared_ptr<LoginService> login = std::make_shared<LoginService>();
        std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
        std::shared_ptr<UserManager> users;
        LocalUserStore& Store() const { return *users->GetLocalUserStore(); }
        // The parameters of the rows of ended logins.
        std::vector<std::string> LapseRows() const
        {
            std::vector<std::string> rows;
            for (const auto& entry : audit->Entries()) {
                if (entry.message == kLapseRow) {
                    rows.push_back(entry.parameter);
                }
            }
            return rows;
        }
    };

    void SetUp() override
    {
        UserFixture::SetUp();
        crypto_sign_keypair(publicKey.data(), secretKey.data());
        config["UserManager"]["ServiceKey"] = kesto::BinaryToHexString(publicKey);
        config["UserManager"]["ServicePrivateKey"] = kesto::BinaryToHexString(secretKey);
        config["UserManager"]["AllowServiceEngineerTokenCreationForUserAdmin"] = true;
    }
    Instrument Make(const std::string& listName)
    {
        Instrument instrument;
        instrument.users = std::make_shared<UserManager>(
            nullptr, OpenListFile(listName), nullptr, instrument.audit, nullptr, Repository(),
            std::make_shared<settings::configuration::UserManager>(config, "", "UserManager"), mainloop);
        instrument.users->Initialize(nullptr);
        instrument.users->SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
        instrument.users->SetLoginService(instrument.login);
        return instrument;
    }
    // The records of from reach to as the mesh hands them over.
    static void HandOver(const Instrument& from, const Instrument& to)
    {
        to.users->ApplySyncedUsers(from.users->GetLocalUserStore()->GetMeshEntries());
    }

    Json::Value config;
    kesto::Binary publicKey = kesto::Binary(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary secretKey = kesto::Binary(crypto_sign_SECRETKEYBYTES);
};

// A login counts only while its user's current record stands by it. Every
// kind of change to the record ends the login of every road it can reach, at
// once, made on the instrument that holds the login or received from another
// one of the site: no call of the session acts after it, and a row says whose
// login ended and why. A user key's record is the key itself: nothing here or
// in the site changes it, only its password's time runs out.
// A login made on a password ends at the second the password expires, for
// months of every length (a short February, a month end, a year), also for
// a password whose age counts from a moved date.
TEST(LoginStandingExpiryTest, ALoginEndsAtTheSecondItsPasswordExpires)
{
    struct Case {
        const char* from;  // local time
        unsigned int months;
        bool ageMoved;
    };
    for (const auto& [from, months, ageMoved] : {Case{"2027-02-01 10:00:00", 1, false},
                                                 Case{"2027-01-31 23:59:59", 1, false},
                                                 Case{"2027-03-15 12:00:00", 12, false},
                                                 Case{"2026-10-20 08:00:00", 6, true}}) {
        SCOPED_TRACE(from);
        std::tm tm{};
        ASSERT_NE(strptime(from, "%Y-%m-%d %H:%M:%S", &tm), nullptr);
        tm.tm_isdst = -1;
        const kesto::DateTime date = std::mktime(&tm);
        auto user = std::make_shared<User>("u", "F", "L", UserType::kUserAdmin, UserStatus::kActive,
                                           kesto::Binary(32, 1), "", "", 0, ageMoved ? 1 : date, months,
                                           UserProperties{}, 0, date, 0);
        if (ageMoved) {
            user->SetPasswordAgeFrom(date);
        }
        const auto basis = BasisOf(*user);
        const auto expiration = user->GetPasswordExpirationDate();
        ASSERT_TRUE(expiration);
        EXPECT_EQ(JudgeLogin(basis, user, *expiration - 1), std::nullopt);
        EXPECT_EQ(JudgeLogin(basis, user, *expiration), LoginLapse::kPasswordExpired);
        EXPECT_EQ(JudgeLogin(basis, user, date), std::nullopt);
    }
}

TEST_F(LoginStandingTest, EveryChangeOfTheRecordEndsTheLoginsOfEveryRoad)
{
    auto a = Make("a.json");
    auto b = Make("b.json");
    // Each change, made in the store of the instrument given.
    const auto modify = [](LocalUserStore& store, const std::string& name, std::optional<UserType> type,
                           UserStatus status, std::optional<unsigned> validity) {
        const auto user = store.GetLocalUser(name);
        return store.ModifyUser(name, *user->GetFirstName(), *user->GetLastName(), type.value_or(user->GetUserType()),
                                status, std::nullopt, user->GetAllowedModels(), validity, {});
    };
    std::map<LoginLapse, std::function<kesto::ErrorCode(LocalUserStore&, const std::string&)>> changes{
        {LoginLapse::kUserGone, [](LocalUserStore& store, const std::string& name) { return store.RemoveUser(name); }},
        {LoginLapse::kBlocked, [](LocalUserStore& store, const std::string& name) { return store.BlockUser(name); }},
        {LoginLapse::kArchived,
         [&](LocalUserStore& store, const std::string& name) {
             return modify(store, name, std::nullopt, UserStatus::kArchived, std::nullopt);
         }},
        {LoginLapse::kTypeChanged,
         [&](LocalUserStore& store, const std::string& name) {
             const bool op = store.GetLocalUser(name)->GetUserType() == UserType::kOperator;
             return modify(store, name, op ? UserType::kUserAdmin : UserType::kSysAdmin, UserStatus::kActive,
                           std::nullopt);
         }},
        {LoginLapse::kPasswordChanged,
         [](LocalUserStore& store, const std::string& name) { return store.SetPassword(name, "Other-pass-7"); }},
        // The password is older than the validity it is given now.
        {LoginLapse::kPasswordExpired,
         [&](LocalUserStore& store, const std::string& name) {
             return modify(store, name, std::nullopt, UserStatus::kActive, 1U);
         }},
    };
    ASSERT_EQ(changes.size(), kLoginLapses.size());

    int serial = 0;
    for (const auto road : kLoginRoads) {
        for (const auto lapse : kLoginLapses) {
            for (const bool fromSite : {false, true}) {
                const std::string name = "u" + std::to_string(++serial);
                const std::string what = RoadText(road) + ", " + LapseText(lapse) + (fromSite ? ", from the site" : "");
                SessionId session = 0;
                if (road == LoginRoad::kToken) {
                    // A key's password runs out with time alone, seen at the next request.
                    if (lapse != LoginLapse::kPasswordExpired || fromSite) {
                        continue;
                    }
                    auto& tokens = *a.users->GetTokenUserStore();
                    ASSERT_EQ(tokens.CreateNewToken(secretKey, name, "Sven", "Key", UserType::kServiceEngineer, 2, 1,
                                                    now + 400 * kDay, "tok-pass")
                                  .first,
                              0);
                    const auto image = tokens.GetTokenData(name).second;
                    tokens.RemoveUserToken(name);
                    ASSERT_EQ(a.users->OpenLoginSessionWithToken(&session, image), 0) << what;
                } else {
                    ASSERT_EQ(a.users->AddUser(name, "Pass-" + name,
                                               road == LoginRoad::kScreen ? UserType::kOperator : UserType::kUserAdmin,
                                               "F", "L"),
                              0);
                    HandOver(a, b);
                    ASSERT_EQ(road == LoginRoad::kScreen ? a.users->OpenLoginSessionWithUsername(&session, name)
                                                         : a.users->OpenLoginSession(&session, name),
                              0)
                        << what;
                }
                ASSERT_EQ(a.users->LogIn(session, road == LoginRoad::kToken ? "tok-pass" : "Pass-" + name), 0) << what;
                ASSERT_EQ(a.users->RoadOf(session), road) << what;
                const auto token = *a.users->GetSessionToken(session);
                const auto rows = a.LapseRows().size();

                now += 40 * kDay;
                if (road != LoginRoad::kToken) {
                    ASSERT_EQ(changes[lapse](fromSite ? b.Store() : a.Store(), name), 0) << what;
                    if (fromSite) {
                        HandOver(b, a);
                    }
                    EXPECT_EQ(a.users->GetLoginSession(session), nullptr) << what << ": ended at once";
                }
                // Its rights are gone before anything looks at it again.
                EXPECT_FALSE(a.users->IsLoggedIn(session)) << what;
                EXPECT_FALSE(a.users->IsUserOfType(session, {road == LoginRoad::kScreen ? UserType::kOperator
                                                                                         : UserType::kUserAdmin,
                                                             UserType::kServiceEngineer}))
                    << what;
                EXPECT_FALSE(a.users->ResolveSessionToken(token)) << what;
                EXPECT_EQ(a.login->GetSessionId(), 0U) << what;
                ASSERT_EQ(a.LapseRows().size(), rows + 1) << what;
                EXPECT_EQ(a.LapseRows().back(), name + " " + RoadText(road) + ": " + LapseText(lapse)) << what;
                EXPECT_EQ(a.audit->Entries().back().message, "Logged out") << what;
                a.users->LogOutAllSessions();
            }
        }
    }
}

// The administrator blocked elsewhere in the site cannot undo the block over
// the session held here: the session is gone, and so is every right it had.
TEST_F(LoginStandingTest, ABlockedAdministratorCannotUnblockThemselvesOverAHeldSession)
{
    auto a = Make("a.json");
    auto b = Make("b.json");
    ASSERT_EQ(a.users->AddUser("ub", "Pass-ub", UserType::kUserAdmin, "Ute", "B"), 0);
    HandOver(a, b);
    SessionId session = 0;
    ASSERT_EQ(a.users->OpenLoginSession(&session, "ub"), 0);
    ASSERT_EQ(a.users->LogIn(session, "Pass-ub"), 0);
    now += 60;
    ASSERT_EQ(b.Store().BlockUser("ub"), 0);
    HandOver(b, a);

    EXPECT_NE(a.users->UnblockUser(session, "ub"), 0);
    EXPECT_NE(a.users->ModifyLocalUser(session, "ub", "Ute", "B", UserType::kUserAdmin, UserStatus::kActive, 2,
                                       std::nullopt, {}, std::nullopt),
              0);
    EXPECT_NE(a.users->AddNewUserToLocalUserList(session, "new", "N", "U", UserType::kOperator, UserStatus::kActive,
                                                 "Pass-new", 2, std::nullopt, {}),
              0);
    HandOver(a, b);
    EXPECT_TRUE(b.users->IsUserBlocked("ub"));
    EXPECT_FALSE(b.users->DoesUserExist("new"));
    SessionId again = 0;
    ASSERT_EQ(b.users->OpenLoginSession(&again, "ub"), 10591);
}

// A login's own password change keeps the login: it goes on with the new one.
TEST_F(LoginStandingTest, TheSessionsOwnPasswordChangeKeepsItsLogin)
{
    auto a = Make("a.json");
    ASSERT_EQ(a.users->AddUser("ua", "Pass-ua", UserType::kUserAdmin, "Uma", "A"), 0);
    SessionId session = 0;
    ASSERT_EQ(a.users->OpenLoginSession(&session, "ua"), 0);
    ASSERT_EQ(a.users->LogIn(session, "Pass-ua"), 0);
    now += 60;
    ASSERT_EQ(a.users->ChangePassword(session, "Pass-ua", "Newer-pass-9"), 0);
    EXPECT_TRUE(a.users->IsLoggedIn(session));
    EXPECT_TRUE(a.LapseRows().empty());
    // Someone else's change afterwards ends it.
    now += 60;
    ASSERT_EQ(a.Store().SetPassword("ua", "Third-pass-3"), 0);
    EXPECT_FALSE(a.users->IsLoggedIn(session));
}

// A session is opened for the road its user's type allows (operators at the
// screen, administrators in a browser): a login made on it after the type
// changed is refused, as the opening would be now.
TEST_F(LoginStandingTest, ALoginIsRefusedWhereTheTypeTheSessionWasOpenedForNoLongerGoes)
{
    auto a = Make("a.json");
    const auto retype = [&](const std::string& name, UserType type) {
        const auto user = a.Store().GetLocalUser(name);
        return a.Store().ModifyUser(name, *user->GetFirstName(), *user->GetLastName(), type, UserStatus::kActive,
                                    std::nullopt, user->GetAllowedModels(), std::nullopt, {});
    };
    struct Case {
        bool screen;
        UserType opened;
        UserType now;
        kesto::ErrorCode refusal;
    };
    for (const auto& [screen, opened, retyped, refusal] :
         {Case{false, UserType::kUserAdmin, UserType::kOperator, UserManager::kOperatorOnInstrumentOnly},
          Case{true, UserType::kOperator, UserType::kSysAdmin, UserManager::kAdministratorInBrowserOnly}}) {
        const std::string name = screen ? "op" : "ua";
        ASSERT_EQ(a.users->AddUser(name, "Pass-" + name, opened, "F", "L"), 0);
        SessionId session = 0;
        ASSERT_EQ(screen ? a.users->OpenLoginSessionWithUsername(&session, name)
                         : a.users->OpenLoginSession(&session, name),
                  0);
        now += 60;
        ASSERT_EQ(retype(name, retyped), 0);
        EXPECT_EQ(a.users->LogIn(session, "Pass-" + name), refusal) << name;
        EXPECT_FALSE(a.users->IsLoggedIn(session)) << name;
        EXPECT_EQ(a.login->GetSessionId(), 0U) << name;
        a.users->LogOutAllSessions();
    }
}

}  // namespace
}  // namespace korvan::user
