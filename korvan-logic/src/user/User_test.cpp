/*
 * Tests the user record and the rules its data must meet: password patterns and common passwords,
 * PINs, the order of validity checks, password hashes, and what the setters leave alone when they
 * refuse. The tests move the fixture's now between steps, so that a date that was stamped differs
 * from one that was left as it was.
 */
#include "korvan-logic/user/User.h"

#include <gtest/gtest.h>

#include "kesto-utils/DateTime.h"
#include "korvan-logic/user/PasswordRules.h"
#include "UserTestSupport.h"

namespace korvan::user {
namespace {

using kesto::UserStatus;
using kesto::UserType;

class UserRecordTest : public testing::UserFixture {
protected:
    // Takes the password as clear text; the constructor used directly further down takes a
    // finished hash and salt instead.
    std::shared_ptr<User> NewUser(const std::string& password, std::optional<unsigned int> validity = std::nullopt)
    {
        return std::make_shared<User>("u", "F", "L", UserType::kOperator, UserStatus::kActive, password, 0, now,
                                      validity, UserProperties{}, 0, now, 0);
    }
};

TEST_F(UserRecordTest, PasswordRulesMatchWholeTextsAndRefuseCommonOnes)
{
    // The patterns are process-wide and are undone by the fixture. The first serves kEasy, the
    // second kMedium.
    SetPasswordPatterns(".*", "[A-Z].*[0-9]", ".*");
    SetCommonPasswords({"Secret"});
    struct Case {
        std::string password;
        PasswordPolicy policy;
        bool preventCommon;
        bool passes;
    };
    // "xAb12" contains a match of the medium pattern but is not one as a whole, so it fails. The
    // dot does not match a line break, hence "any\nline" fails even under ".*". Common passwords
    // are compared exactly: other case or a trailing space passes. A policy value outside the
    // enumeration refuses the password.
    const Case cases[] = {
        {"any\nline", PasswordPolicy::kNone, false, true},
        {"any\nline", PasswordPolicy::kEasy, false, false},
        {"Ab12", PasswordPolicy::kMedium, false, true},
        {"ab12", PasswordPolicy::kMedium, false, false},
        {"xAb12", PasswordPolicy::kMedium, false, false},
        {"anything", static_cast<PasswordPolicy>(7), false, false},
        {"Secret", PasswordPolicy::kNone, true, false},
        {"Secret", PasswordPolicy::kNone, false, true},
        {"secret", PasswordPolicy::kNone, true, true},
        {"Secret ", PasswordPolicy::kNone, true, true},
        {"", PasswordPolicy::kNone, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchesPasswordPolicy(c.password, c.policy, c.preventCommon), c.passes)
            << c.password << " policy " << static_cast<int>(c.policy);
    }
    // The cases mark both edges: 4 and 10 digits pass, 3 and 11 fail. A letter or a leading space
    // fails too.
    for (const auto& [pin, valid] : std::vector<std::pair<std::string, bool>>{
             {"1234", true}, {"1234567890", true}, {"123", false}, {"12345678901", false}, {"12a4", false},
             {" 1234", false}, {"", false}}) {
        EXPECT_EQ(IsValidPin(pin), valid) << pin;
    }
}

TEST_F(UserRecordTest, CheckValidityReportsTheFirstFailingItem)
{
    // Items without a value are not checked, so a call with none of them succeeds. An empty string
    // is a value and is refused.
    EXPECT_EQ(UserBase::CheckValidity({}, {}, {}, {}, {}, {}, PasswordPolicy::kNone, true), 0);
    EXPECT_EQ(UserBase::CheckValidity("", "", {}, {}, {}, {}, PasswordPolicy::kNone, true), 10284);
    EXPECT_EQ(UserBase::CheckValidity("u", "F", "", {}, {}, {}, PasswordPolicy::kNone, true), 10792);
    EXPECT_EQ(UserBase::CheckValidity("u", "F", "L", UserType::kOperator, UserStatus::kUndefined, "p",
                                      PasswordPolicy::kNone, true),
              10106);
}

TEST_F(UserRecordTest, HashesAreSaltedAndCompared)
{
    const auto a = NewUser("same");
    const auto b = NewUser("same");
    EXPECT_NE(a->GetSalt(), b->GetSalt());
    EXPECT_NE(a->GetPasswordHash(), b->GetPasswordHash());
    EXPECT_EQ(a->GetPasswordHash().size(), 32U);
    const auto first = a->GetPasswordHash();
    // The clock moves on so that the new change date can be told from the first one, while the
    // hash of the same password stays equal.
    now += 10;
    ASSERT_EQ(a->SetPassword("same"), 0);
    EXPECT_EQ(a->GetPasswordHash(), first);
    EXPECT_EQ(a->GetLastPasswordChangeDate(), now);
    EXPECT_TRUE(a->IsPasswordCorrect("same"));
    EXPECT_FALSE(a->IsPasswordCorrect("Same"));

    // A record with an empty hash accepts no password, not even an empty one.
    User empty("e", "F", "L", UserType::kOperator, UserStatus::kActive, kesto::Binary{}, "s", "", 0, 0, {}, {}, 0, 0,
               0);
    EXPECT_FALSE(empty.IsPasswordCorrect(""));
    // Hash and salt are the right ones for "same"; only the parameter text differs from the first
    // user's, and that alone must make the login fail.
    User unknown("x", "F", "L", UserType::kOperator, UserStatus::kActive, a->GetPasswordHash(), a->GetSalt(),
                 "argon2id:ops=2", 0, 0, {}, {}, 0, 0, 0);
    EXPECT_FALSE(unknown.IsPasswordCorrect("same"));
}

TEST_F(UserRecordTest, SettersRefuseWithoutTouchingTheRecord)
{
    // A validity of 0 means that the password has no expiration date.
    const auto user = NewUser("p", 0U);
    EXPECT_FALSE(user->GetPasswordExpirationDate());
    // If a refused setter stamped the record, its modification date would be now and not now - 50.
    now += 50;
    EXPECT_EQ(user->SetFirstName(""), User::kInvalidData);
    EXPECT_EQ(user->SetCompanyTag("ACME"), User::kInvalidData);
    EXPECT_EQ(user->GetFirstName(), "F");
    EXPECT_EQ(user->GetLastModificationDate(), now - 50);
    EXPECT_EQ(user->SetPasswordExpirationDate(now + 20 * 86400), User::kInvalidData);
    EXPECT_EQ(user->SetUserStatus(UserStatus::kBlocked), 0);
    user->SetFailedLoginAttempts(3);
    // Leaving kBlocked for kArchived keeps the three failed attempts; going from kBlocked to
    // kActive below clears them.
    user->Modify("F", "L", UserType::kOperator, UserStatus::kArchived, 0, {}, {}, std::nullopt);
    EXPECT_EQ(user->GetFailedLoginAttempts(), 3U);
    user->Modify("F", "L", UserType::kOperator, UserStatus::kBlocked, 0, {}, {}, std::nullopt);
    user->Modify("F", "L", UserType::kOperator, UserStatus::kActive, 0, 6U, {}, std::nullopt);
    EXPECT_EQ(user->GetFailedLoginAttempts(), 0U);
    // The six months count from the last password change, not from the time of the Modify call.
    EXPECT_EQ(user->GetPasswordExpirationDate(), kesto::AddMonths(user->GetLastPasswordChangeDate(), 6));
}

}  // namespace
}  // namespace korvan::user
