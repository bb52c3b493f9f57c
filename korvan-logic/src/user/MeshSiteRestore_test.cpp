// A user list restored on one instrument of a site of three, each in a network
// namespace of its own with the real user manager, mesh service and REST
// server: what the others changed since the export stays on every instrument.
// Root only (it makes namespaces); skipped otherwise.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "MeshSiteHarness.h"
#include "kesto-utils/Encoding.h"

namespace korvan::user {
namespace {

using namespace std::chrono_literals;
using namespace site_harness;

// A site of three: an export on 1; then on 2 an operator added and
// op2 blocked, on 3 a user administrator added and ua7 given a new password.
// The export restored on 1 undoes none of it anywhere, and 1 holds what the
// others hold. With mesh synchronisation off on 1, the export replaces its
// list as before.
TEST(MeshSiteTest, ARestoreOnOneInstrumentUndoesNothingMadeSinceElsewhere)
{
    KORVAN_SITE_OR_SKIP(site, 3);
    std::vector<Child> instruments = StartSiteOfThree(site);
    ASSERT_EQ(instruments.size(), 3U);
    Child& one = instruments[0];
    Child& two = instruments[1];
    Child& three = instruments[2];
    const std::vector<Child*> all = {&one, &two, &three};

    EXPECT_EQ(one.Ask("add-user op2"), "0");
    EXPECT_EQ(one.Ask("add-user ua7 ua1 UserAdmin"), "0");
    ASSERT_TRUE(Settled(all));
    const std::string exported = one.Ask("list");

    EXPECT_EQ(two.Ask("add-user new2"), "0");
    EXPECT_EQ(two.Ask("block op2"), "0");
    EXPECT_EQ(three.Ask("add-user ua8 ua1 UserAdmin"), "0");
    EXPECT_EQ(three.Ask("password ua7 New-ua7-pass"), "0");
    ASSERT_TRUE(Settled(all));
    ASSERT_EQ(one.Ask("status op2"), "blocked");
    // The new password carries the site's clock as 3 measured it.
    const auto listOfThree = kesto::DecodeBase64(three.Ask("list"));
    EXPECT_NE(std::string(listOfThree.begin(), listOfThree.end()).find("\"password_site_ahead\""),
              std::string::npos);

    EXPECT_EQ(one.Ask("restore " + exported), "0");
    ASSERT_TRUE(Settled(all)) << "the site did not settle after the restore";
    const std::string users = one.Ask("users");
    EXPECT_EQ(users, "new2,op2,sa,ua1,ua2,ua7,ua8,");
    for (Child* instrument : all) {
        EXPECT_EQ(instrument->Ask("users"), users) << "the instruments disagree";
        EXPECT_EQ(instrument->Ask("status op2"), "blocked");
        EXPECT_EQ(instrument->Ask("login ua7 New-ua7-pass"), "0");
        EXPECT_EQ(instrument->Ask("login ua8 op-pass"), "0");
    }

    // Alone, the export is the list again, with the change times it had: once
    // 1 meets the site again, a user added on 2 since the export, the block
    // on 2, a rename on 3 and a block on 2 made after the restore stay
    // everywhere, also where 1's clock runs a year ahead.
    EXPECT_EQ(three.Ask("rename-user ua7 Renamed"), "0");
    ASSERT_TRUE(Settled(all));
    for (const char* ahead : {"0", "31536000"}) {
        SCOPED_TRACE(std::string("1's clock ahead by ") + ahead + " s");
        EXPECT_EQ(one.Ask(std::string("clock-ahead ") + ahead), "0");
        EXPECT_EQ(one.Ask("mesh-off").substr(0, 2), "00");
        EXPECT_EQ(one.Ask("restore " + exported), "0");
        EXPECT_EQ(one.Ask("users"), "op2,sa,ua1,ua2,ua7,");
        EXPECT_EQ(one.Ask("status op2"), "active");
        EXPECT_EQ(one.Ask("login ua7 op-pass"), "0");
        EXPECT_EQ(one.Ask("restore-row"), "5 records taken, 0 kept because they were newer");
        const std::string blocked = std::string(ahead) == "0" ? "ua8" : "new2";
        EXPECT_EQ(two.Ask("block " + blocked), "0");
        EXPECT_EQ(one.Ask("mesh-on").substr(0, 1), "1");
        ASSERT_TRUE(Settled(all)) << "the site did not settle after the restore";
        for (Child* instrument : all) {
            EXPECT_EQ(instrument->Ask("users"), "new2,op2,sa,ua1,ua2,ua7,ua8,") << "the instruments disagree";
            EXPECT_EQ(instrument->Ask("status op2"), "blocked");
            EXPECT_EQ(instrument->Ask("status " + blocked), "blocked");
            EXPECT_EQ(instrument->Ask("first-name-of ua7"), "Renamed");
            EXPECT_EQ(instrument->Ask("login ua7 New-ua7-pass"), "0");
        }
    }

    for (Child* child : all) {
        child->Quit();
    }
}

// Every road by which an instrument's list is replaced while its site moves
// on: a restore with synchronisation on, a restore alone with synchronisation
// then switched on, joining the site again with the export, and a start with
// the export as the list. After each, nothing changes anywhere, and the
// instruments may well serve one hash at once: the restoring instrument's list
// must still hold, within 30 s, the user added, the block and the password set
// on another instrument since the export, and be the store's users.
TEST(MeshSiteTest, AfterEveryRoadThatReplacesTheListItHoldsTheSitesLaterChangesInAQuietSite)
{
    KORVAN_SITE_OR_SKIP(site, 3);
    std::vector<Child> instruments = StartSiteOfThree(site);
    ASSERT_EQ(instruments.size(), 3U);
    Child& one = instruments[0];
    Child& two = instruments[1];
    Child& three = instruments[2];
    const std::vector<Child*> all = {&one, &two, &three};

    const std::string oneNs = site.Node(1);
    struct Road {
        const char* name;
        std::function<void(const std::string& exported)> take;
    };
    const std::vector<Road> roads = {
        {"a restore with synchronisation on", [&](const std::string& exported) {
             EXPECT_EQ(one.Ask("restore " + exported), "0");
         }},
        {"a restore alone, then synchronisation on", [&](const std::string& exported) {
             EXPECT_EQ(one.Ask("mesh-off").substr(0, 2), "00");
             EXPECT_EQ(one.Ask("restore " + exported), "0");
             EXPECT_EQ(one.Ask("mesh-on").substr(0, 1), "1");
         }},
        {"the site joined again with the export", [&](const std::string& exported) {
             EXPECT_EQ(one.Ask("join " + exported + " sa"), "0");
             EXPECT_EQ(one.Ask("mesh-on").substr(0, 1), "1");
         }},
        {"a start with the export as the list", [&](const std::string& exported) {
             one.Quit();
             one = Spawn([&](int in, int out) { RunInstrumentOnOwnThread(oneNs, in, out, exported); });
         }},
    };
    for (std::size_t i = 0; i < roads.size(); ++i) {
        SCOPED_TRACE(roads[i].name);
        const std::string n = std::to_string(i);
        EXPECT_EQ(one.Ask("add-user ub" + n + " ua1 UserAdmin"), "0");
        EXPECT_EQ(one.Ask("add-user pw" + n + " ua1 UserAdmin"), "0");
        ASSERT_TRUE(Settled(all));
        const std::string exported = one.Ask("list");
        EXPECT_EQ(two.Ask("add-user new" + n), "0");
        EXPECT_EQ(two.Ask("block ub" + n), "0");
        EXPECT_EQ(two.Ask("password pw" + n + " New-pw-pass"), "0");
        ASSERT_TRUE(Settled(all));
        const std::string siteState = two.Ask("state");

        roads[i].take(exported);
        // Only questions from here on: nothing changes anywhere.
        EXPECT_TRUE(Settled(all, 30s)) << "1 holds " << one.Ask("state") << "\nthe site " << siteState;
        EXPECT_EQ(one.Ask("state"), siteState);
        EXPECT_NE(one.Ask("login ub" + n + " op-pass"), "0") << "blocked on 2 since the export";
        EXPECT_EQ(one.Ask("login pw" + n + " New-pw-pass"), "0");
        EXPECT_EQ(one.Ask("state"), one.Ask("store-state"));
    }

    for (Child* child : all) {
        child->Quit();
    }
}

}  // namespace
}  // namespace korvan::user
