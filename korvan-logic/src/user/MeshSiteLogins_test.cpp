// Two instruments of one site, each in a network namespace of its own, with
// the real user manager, mesh service and REST server: a block made on one
// ends the blocked administrator's web login held on the other as soon as the
// record arrives, and the session held there cannot undo it.
//
// Root only (it makes namespaces); skipped otherwise.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "kesto-utils/Encoding.h"
#include "MeshSiteHarness.h"

namespace korvan::user {
namespace {

using namespace site_harness;

TEST(MeshSiteLoginsTest, ABlockMadeElsewhereEndsTheLoginHeldHere)
{
    KORVAN_SITE_OR_SKIP(site, 2);
    std::vector<Child> instruments = StartInstruments(site, 2);
    Child& a = instruments[0];
    Child& b = instruments[1];
    const std::string listText = a.Ask("site");
    ASSERT_NE(listText, "failed");
    EXPECT_EQ(b.Ask("join " + listText), "0");
    for (Child* instrument : {&a, &b}) {
        EXPECT_EQ(instrument->Ask("mesh-on"), "11");
    }
    ASSERT_EQ(a.Ask("add-user ub ua1 UserAdmin"), "0");
    // An administrator arrives; only operators log in at the screen.
    ASSERT_EQ(b.Ask("has-user ub"), "10");
    ASSERT_EQ(b.Ask("hold ub"), "0");

    EXPECT_EQ(a.Ask("block ub"), "0");
    EXPECT_EQ(b.Ask("held ub"), "1:ub on the web: the user is blocked:10185");
    EXPECT_EQ(a.Ask("status ub"), "blocked");
    EXPECT_EQ(b.Ask("status ub"), "blocked");
    for (Child& instrument : instruments) {
        instrument.Quit();
    }
}

}  // namespace
}  // namespace korvan::user
