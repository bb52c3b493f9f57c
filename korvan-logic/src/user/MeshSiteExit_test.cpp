// Two instruments of one site, each in a network namespace of its own, with
// the real user manager, mesh service and REST server, announcing their
// stores every half minute as shipped: an instrument stopped in an orderly
// way a moment after a change offers the change to the site before it ends,
// and its exit still ends within its bound when no member takes it.
//
// Root only (it makes namespaces); skipped otherwise.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/OffLoopWorks.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "MeshSiteHarness.h"

namespace korvan::user {
namespace {

using namespace site_harness;
using namespace std::chrono_literals;

// The interval the instruments ship with: no datagram of the interval's own
// comes in the moments a test looks at.
constexpr std::chrono::seconds kShippedInterval{30};

// Two instruments of one site holding op, each knowing the other.
std::vector<Child> StartSiteOfTwo(const Site& site)
{
    std::vector<Child> instruments;
    for (int node = 1; node <= 2; ++node) {
        const std::string ns = site.Node(node);
        instruments.push_back(
            Spawn([ns](int in, int out) { RunInstrumentOnOwnThread(ns, in, out, {}, kShippedInterval); }));
    }
    const std::string listText = instruments[0].Ask("site");
    EXPECT_NE(listText, "failed");
    EXPECT_EQ(instruments[1].Ask("join " + listText), "0");
    for (Child& instrument : instruments) {
        EXPECT_EQ(instrument.Ask("mesh-on"), "11");
    }
    // A change is announced at once: each fetches the other's, long before
    // a datagram of the interval would come.
    EXPECT_EQ(instruments[0].Ask("add-user op"), "0");
    const auto added = std::chrono::steady_clock::now();
    EXPECT_EQ(instruments[1].Ask("has-user op 15"), "11") << "within half the interval";
    ::testing::Test::RecordProperty(
        "change_reached_ms",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added).count()));
    EXPECT_EQ(instruments[1].Ask("add-user oq"), "0");
    EXPECT_EQ(instruments[0].Ask("has-user oq 15"), "11") << "within half the interval";
    return instruments;
}

// Whether the instrument ended its process with status 0.
bool EndedCleanly(Child& instrument)
{
    int status = 0;
    const bool ended = waitpid(instrument.pid, &status, 0) == instrument.pid;
    instrument.pid = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The block's own announcement is lost (instrument 2 is cut off while it is
// made), and instrument 1 is stopped 0.3 s after the block was answered: the
// exit offers it, and 2 holds it once the exit has ended.
TEST(MeshSiteExitTest, AnOrderlyStopAMomentAfterABlockLeavesTheBlockOnTheOtherInstrument)
{
    KORVAN_SITE_OR_SKIP(site, 2);
    std::vector<Child> instruments = StartSiteOfTwo(site);
    Child& one = instruments[0];
    Child& two = instruments[1];

    ASSERT_TRUE(site.Link(2, false));
    ASSERT_EQ(one.Ask("block op"), "0");
    const auto answered = std::chrono::steady_clock::now();
    // The datagram the block asked for has left (or is at its shortest
    // interval's end, before the link is back).
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(site.Link(2, true));
    std::this_thread::sleep_until(answered + 300ms);
    const std::string exitMs = one.Ask("exit");
    EXPECT_TRUE(EndedCleanly(one));
    ASSERT_NE(exitMs, "no answer");
    RecordProperty("exit_ms", exitMs);
    EXPECT_LT(std::stoll(exitMs), kesto::mesh::MeshService::kOfferWait.count()) << "a member took it";

    // 2's store holds it as the exit ends; its user list takes it on its
    // main loop a moment later.
    EXPECT_NE(two.Ask("store-state").find("op:blocked:"), std::string::npos);
    for (int turn = 0; turn < 100 && two.Ask("status op") != "blocked"; ++turn) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(two.Ask("has-user op 0"), "10") << "the blocked user is refused";
    two.Quit();
}

// No member can take the change: the exit waits for one no longer than its
// offer's bound, well within its own, and ends.
TEST(MeshSiteExitTest, AnOrderlyStopWithNoMemberReachableEndsWithinItsBound)
{
    KORVAN_SITE_OR_SKIP(site, 2);
    std::vector<Child> instruments = StartSiteOfTwo(site);
    Child& one = instruments[0];
    Child& two = instruments[1];

    ASSERT_TRUE(site.Link(2, false));
    ASSERT_EQ(one.Ask("block op"), "0");
    const std::string exitMs = one.Ask("exit");
    EXPECT_TRUE(EndedCleanly(one));
    ASSERT_NE(exitMs, "no answer");
    RecordProperty("exit_ms", exitMs);
    // It waited for the offer's bound, and not for the exit's: the works'
    // wait returns once the offer has ended (at the exit's bound at the
    // latest, which the offer's leaves room within).
    EXPECT_GE(std::stoll(exitMs), kesto::mesh::MeshService::kOfferWait.count());
    EXPECT_LT(std::stoll(exitMs), kesto::OffLoopWorks::kExitWait.count());

    ASSERT_TRUE(site.Link(2, true));
    EXPECT_EQ(two.Ask("has-user op 0"), "11") << "op is not blocked there";
    two.Quit();
}


// A flood of changes is announced at most once a second, and the last of them
// still reaches the other instrument long before the interval's datagram; an
// instrument whose mesh synchronisation is off offers nothing at its exit.
TEST(MeshSiteExitTest, AFloodOfChangesKeepsTheRateAndTheLastChangeArrives)
{
    KORVAN_SITE_OR_SKIP(site, 2);
    std::vector<Child> instruments = StartSiteOfTwo(site);
    Child& one = instruments[0];
    Child& two = instruments[1];

    const std::int64_t before = std::stoll(two.Ask("heard " + Address(1)));
    const auto began = std::chrono::steady_clock::now();
    // Ends blocked: the last change is the block.
    for (int change = 0; change < 21; ++change) {
        ASSERT_EQ(one.Ask(change % 2 == 0 ? "block op" : "unblock op"), "0");
    }
    const auto ended = std::chrono::steady_clock::now();
    bool arrived = false;
    for (int turn = 0; turn < 150 && !arrived; ++turn) {
        arrived = two.Ask("store-state").find("op:blocked:") != std::string::npos &&
                  two.Ask("hash") == one.Ask("hash");
        if (!arrived) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(arrived) << "the last change within half the interval";
    const auto took = std::chrono::steady_clock::now() - began;
    const std::int64_t sent = std::stoll(two.Ask("heard " + Address(1))) - before;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    RecordProperty("datagrams", std::to_string(sent));
    RecordProperty("flood_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count()));
    EXPECT_GE(sent, 1);
    EXPECT_LE(sent, seconds + 2) << "at most one datagram a second";

    // 2 changes while 1 is cut off, its mesh synchronisation then off: its
    // exit offers nothing and waits for no one.
    ASSERT_TRUE(site.Link(1, false));
    ASSERT_EQ(two.Ask("unblock op"), "0");
    two.Ask("mesh-off");
    const std::string exitMs = two.Ask("exit");
    EXPECT_TRUE(EndedCleanly(two));
    ASSERT_NE(exitMs, "no answer");
    EXPECT_LT(std::stoll(exitMs), 2000);
    ASSERT_TRUE(site.Link(1, true));
    one.Quit();
}

}  // namespace
}  // namespace korvan::user
