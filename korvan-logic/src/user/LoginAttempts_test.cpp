#include "user/LoginAttempts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "korvan-logic/user/UserManager.h"
#include "UserRoomsTestSupport.h"
#include "user/WebLoginLimits.h"

namespace korvan::user {
namespace {

// Users outside the local list are counted here, in memory: the last allowed
// failure blocks, a success before it starts again, an administrator's unblock
// or a mode change forgets both.
TEST(LoginAttemptsTest, UsersOutsideTheListAreCountedAndBlockedInMemory)
{
    const auto stores = testing::MakeStores();
    stores->Append(std::make_shared<testing::OutsideStore>());
    LoginAttempts attempts(*stores, 3);

    EXPECT_EQ(attempts.Increment("tok", false), kesto::kNoError);
    EXPECT_EQ(attempts.Increment("tok", false), kesto::kNoError);
    EXPECT_EQ(attempts.GetFailed("tok"), 2U);
    attempts.Reset("tok");
    EXPECT_EQ(attempts.GetFailed("tok"), 0U);
    EXPECT_EQ(attempts.Increment("tok", false), kesto::kNoError);
    EXPECT_EQ(attempts.Increment("tok", false), kesto::kNoError);
    EXPECT_EQ(attempts.Increment("tok", false), UserManager::kUserBlocked);
    EXPECT_TRUE(attempts.IsUserBlocked("tok"));
    EXPECT_TRUE(attempts.IsOtherUserBlocked("tok"));

    attempts.Forgive("tok");
    EXPECT_FALSE(attempts.IsUserBlocked("tok"));
    EXPECT_EQ(attempts.GetFailed("tok"), 0U);
    for (int i = 0; i < 3; ++i) {
        attempts.Increment("tok", false);
    }
    ASSERT_TRUE(attempts.IsUserBlocked("tok"));
    attempts.Clear();
    EXPECT_FALSE(attempts.IsUserBlocked("tok"));

    // Nobody to count: an unknown name, or the directory's verdict while no
    // directory store is switched on.
    EXPECT_EQ(attempts.Increment("nobody", false), UserManager::kUserNotFound);
    EXPECT_EQ(attempts.Increment("tok", true), UserManager::kUserNotFound);
    EXPECT_FALSE(attempts.GetFailed("nobody"));
}

// However many addresses fail, the table of addresses forgets only those with
// nothing left to wait for: one that spent its tries still waits after a
// crowd of others has filled the table.
TEST(WebLoginLimitsTest, AFullAddressTableKeepsTheAddressesThatMustWait)
{
    WebLoginLimits limits;
    const kesto::Duration now = std::chrono::hours(1);
    const std::string sprayer = "10.0.0.1";
    for (int i = 0; i < 10; ++i) {
        limits.CountFailure("name" + std::to_string(i), "", sprayer, now);
    }
    EXPECT_EQ(limits.Wait("fresh", "", sprayer, now), std::chrono::minutes(1));
    for (int i = 0; i < 3000; ++i) {
        limits.CountFailure("crowd", "", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), now);
    }
    EXPECT_EQ(limits.Wait("fresh", "", sprayer, now), std::chrono::minutes(1));
    EXPECT_EQ(limits.Wait("fresh", "", sprayer, now + std::chrono::minutes(1)), kesto::Duration::zero());
}

// Two wrong passwords make the name wait a second; the third doubles that
// unless ten minutes without one have passed, when one mistake is free again.
TEST(WebLoginLimitsTest, ACountStartsOverAfterTenQuietMinutes)
{
    struct Case {
        kesto::Duration quiet;
        kesto::Duration wait;
    };
    for (const auto& [quiet, wait] : {Case{std::chrono::minutes(10) - std::chrono::seconds(1), std::chrono::seconds(2)},
                                      Case{std::chrono::minutes(10), kesto::Duration::zero()},
                                      Case{std::chrono::hours(5), kesto::Duration::zero()}}) {
        WebLoginLimits limits;
        kesto::Duration now = std::chrono::hours(1);
        limits.CountFailure("name", "", "10.0.0.1", now);
        limits.CountFailure("name", "", "10.0.0.2", now);
        EXPECT_EQ(limits.Wait("name", "", "10.0.0.3", now), std::chrono::seconds(1));
        now += quiet;
        limits.CountFailure("name", "", "10.0.0.4", now);
        EXPECT_EQ(limits.Wait("name", "", "10.0.0.5", now), wait) << quiet.count();
    }
}

// A device token's holder has a count of its own for the name: the strangers'
// waits never keep it out, its own mistakes cost only it, and a token of
// another name or none at all is a stranger.
TEST(WebLoginLimitsTest, ADeviceTokenHasACountOfItsOwn)
{
    WebLoginLimits limits;
    kesto::Duration now = std::chrono::hours(1);
    for (int i = 0; i < 8; ++i) {
        limits.CountFailure("name", "", "10.0.0." + std::to_string(i), now);
    }
    EXPECT_EQ(limits.Wait("name", "", "10.0.1.1", now), std::chrono::minutes(1));
    EXPECT_EQ(limits.Wait("name", "device-a", "10.0.0.1", now), kesto::Duration::zero());
    limits.CountFailure("name", "device-a", "10.0.0.1", now);
    limits.CountFailure("name", "device-a", "10.0.0.1", now);
    EXPECT_EQ(limits.Wait("name", "device-a", "10.0.0.1", now), std::chrono::seconds(1));
    EXPECT_EQ(limits.Wait("name", "device-b", "10.0.0.1", now), kesto::Duration::zero());
    limits.CountSuccess("name", "device-a", now);
    EXPECT_EQ(limits.Wait("name", "device-a", "10.0.0.1", now), kesto::Duration::zero());
    EXPECT_EQ(limits.Wait("name", "", "10.0.0.1", now), std::chrono::minutes(1)) << "the strangers still wait";
    // The address spent its tries on strangers' passwords: a device of a name
    // goes on from it all the same.
    for (int i = 0; i < 10; ++i) {
        limits.CountFailure("other" + std::to_string(i), "", "10.0.2.1", now);
    }
    EXPECT_EQ(limits.Wait("fresh", "", "10.0.2.1", now), std::chrono::minutes(1));
    EXPECT_EQ(limits.Wait("name", "device-a", "10.0.2.1", now), kesto::Duration::zero());
}

// What the file keeps follows the running counts: a name an administrator's
// unblock forgave leaves it at once, so the next start does not bring its
// count back.
TEST(WebLoginLimitsTest, AForgivenNameLeavesTheKeptCounts)
{
    WebLoginLimits limits;
    const kesto::Duration now = std::chrono::hours(1);
    const auto wall = WebLoginLimits::WallClock::now();
    Json::Value kept;
    limits.OnChange([&] { kept = limits.Saved(wall, now); });
    limits.CountFailure("name", "", "10.0.0.1", now);
    limits.CountFailure("name", "", "10.0.0.1", now);
    ASSERT_EQ(kept["names"]["name"]["inRow"], 2U);
    limits.Forget("name");
    EXPECT_FALSE(kept["names"].isMember("name"));
    EXPECT_TRUE(kept["addresses"].isMember("10.0.0.1")) << "the address's tries stay spent";
}

}  // namespace
}  // namespace korvan::user
