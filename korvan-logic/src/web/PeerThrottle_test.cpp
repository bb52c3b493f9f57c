#include "web/PeerThrottle.h"

#include <gtest/gtest.h>

namespace korvan::web {
namespace {

using namespace std::chrono_literals;

TEST(PeerThrottleTest, EachAddressSpendsItsOwnBucketAndEarnsTokensBackOverTime)
{
    auto now = PeerThrottle::Clock::time_point{} + 1h;
    PeerThrottle throttle(3, 10s, [&now] { return now; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(throttle.Allows("10.0.0.1"));
        EXPECT_TRUE(throttle.Take("10.0.0.1")) << i;
    }
    EXPECT_FALSE(throttle.Allows("10.0.0.1"));
    EXPECT_FALSE(throttle.Take("10.0.0.1"));
    EXPECT_TRUE(throttle.Take("10.0.0.2")) << "another address has its own bucket";

    now += 9s;
    EXPECT_FALSE(throttle.Take("10.0.0.1"));
    now += 1s;
    EXPECT_TRUE(throttle.Take("10.0.0.1")) << "one token after one period";
    EXPECT_FALSE(throttle.Take("10.0.0.1"));

    // A long quiet time fills the bucket, never beyond its size.
    now += 24h;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(throttle.Take("10.0.0.1"));
    }
    EXPECT_FALSE(throttle.Take("10.0.0.1"));
}

// Refused tries earn nothing: a peer that keeps trying stays refused.
TEST(PeerThrottleTest, TryingWhileRefusedDoesNotDelayTheNextToken)
{
    auto now = PeerThrottle::Clock::time_point{} + 1h;
    PeerThrottle throttle(1, 10s, [&now] { return now; });
    EXPECT_TRUE(throttle.Take("p"));
    for (int i = 0; i < 9; ++i) {
        now += 1s;
        EXPECT_FALSE(throttle.Take("p"));
    }
    now += 1s;
    EXPECT_TRUE(throttle.Take("p"));
}

// Many addresses: those whose bucket is full again are forgotten, and an
// address that is still spent stays so.
TEST(PeerThrottleTest, ManyAddressesKeepTheSpentOnesSpent)
{
    auto now = PeerThrottle::Clock::time_point{} + 1h;
    PeerThrottle throttle(1, 60s, [&now] { return now; });
    EXPECT_TRUE(throttle.Take("spent"));
    for (int i = 0; i < 3000; ++i) {
        EXPECT_TRUE(throttle.Take("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
    }
    EXPECT_FALSE(throttle.Take("spent"));
}

}  // namespace
}  // namespace korvan::web
