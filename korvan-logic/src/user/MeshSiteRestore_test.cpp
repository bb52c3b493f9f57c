// A user list restored on one instrument of a site of three, each in a network
// namespace of its own with the real user manager, mesh service and REST
// server: what the others changed since the export stays on every instrument.
// Root only (it makes namespaces); skipped otherwise.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "MeshSiteHarness.h"
#include "kesto-utils/Encoding.h"

namespace korvan::user {
namespace {

using namespace std::chrono_literals;
using namespace site_harness;

// Waits until the instruments' stores have one hash and their user lists hold
// the same users; true when they do.
bool Settled(const std::vector<Child*>& instruments)
{
    for (int round = 0; round < 300; ++round) {
        std::set<std::string> hashes;
        std::set<std::string> states;
        for (Child* instrument : instruments) {
            hashes.insert(instrument->Ask("hash"));
            states.insert(instrument->Ask("state"));
        }
        if (hashes.size() == 1 && states.size() == 1) {
            return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The site of three: an export on 1; then on 2 an operator added and
// op2 blocked, on 3 a user administrator added and ua7 given a new password.
// The export restored on 1 undoes none of it anywhere, and 1 holds what the
// others hold. With mesh synchronisation off on 1, the export replaces its
// list as before.
TEST(MeshSiteTest, ARestoreOnOneInstrumentUndoesNothingMadeSinceElsewhere)
{
    if (geteuid() != 0 || std::system("command -v curl >/dev/null && command -v ip >/dev/null") != 0) {
        GTEST_SKIP() << "needs root, ip and curl";
    }
    signal(SIGPIPE, SIG_IGN);
    Site site(3);
    if (!site.ok) {
        GTEST_SKIP() << "network namespaces are not available here";
    }
    std::vector<Child> instruments = StartInstruments(site, 3);
    Child& one = instruments[0];
    Child& two = instruments[1];
    Child& three = instruments[2];
    const std::vector<Child*> all = {&one, &two, &three};

    const std::string listText = one.Ask("site");
    ASSERT_NE(listText, "failed");
    EXPECT_EQ(two.Ask("join " + listText), "0");
    EXPECT_EQ(three.Ask("join " + listText), "0");
    for (Child* instrument : all) {
        EXPECT_EQ(instrument->Ask("mesh-on"), "11");
    }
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

}  // namespace
}  // namespace korvan::user
