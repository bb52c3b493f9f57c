// A site of three whose store holds the most entries a site's store may, all
// of them ordinary user records: a new user is refused at its route, while a
// block, an unblock, an archive and a deletion reach every instrument, and a
// member restarted at the bound shares what it changed while it could not.
// Root only (it makes namespaces); skipped otherwise.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "MeshSiteHarness.h"
#include "kesto-utils/Encoding.h"

namespace korvan::user {
namespace {

using namespace std::chrono_literals;
using namespace site_harness;

// Asks command of instrument until it answers expected, for at most limit.
bool Becomes(Child& instrument, const std::string& command, const std::string& expected,
             std::chrono::seconds limit = 180s)
{
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (instrument.Ask(command) == expected) {
            return true;
        }
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// The list in Base64 with copies of op's record under new names ("f0000" on)
// until it holds count users.
std::string FilledList(const std::string& base64, std::size_t count)
{
    const auto bytes = kesto::DecodeBase64(base64);
    Json::Value list;
    std::istringstream(std::string(bytes.begin(), bytes.end())) >> list;
    Json::Value op;
    for (const auto& user : list["users"]) {
        if (user["unique_name"].asString() == "op") {
            op = user;
        }
    }
    char name[16];
    for (std::size_t i = 0; list["users"].size() < count; ++i) {
        std::snprintf(name, sizeof name, "f%04zu", i);
        op["unique_name"] = name;
        list["users"].append(op);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return kesto::EncodeBase64(Json::writeString(writer, list));
}

TEST(MeshSiteTest, AFullStoreRefusesANewUserAtItsRouteAndStillSpreadsEveryBlock)
{
    KORVAN_SITE_OR_SKIP(site, 3);
    std::vector<Child> instruments = StartSiteOfThree(site);
    ASSERT_EQ(instruments.size(), 3U);
    Child& two = instruments[1];
    Child& three = instruments[2];
    EXPECT_EQ(instruments[0].Ask("add-user op"), "0");
    EXPECT_EQ(three.Ask("has-user op"), "11");

    // 1 comes back with as many users as the site's store holds.
    const std::string full = FilledList(instruments[0].Ask("list"), kesto::mesh::Store::kMaxEntries);
    instruments[0].Quit();
    const std::string oneNs = site.Node(1);
    Child one = Spawn([&](int in, int out) { RunInstrumentOnOwnThread(oneNs, in, out, full); });
    const std::string count = std::to_string(kesto::mesh::Store::kMaxEntries);
    for (Child* instrument : {&one, &two, &three}) {
        ASSERT_TRUE(Becomes(*instrument, "store-count", count)) << instrument->Ask("store-count");
    }

    // No instrument takes a new user: its route says so, and nothing changes.
    EXPECT_EQ(two.Ask("add-user op2"), "10562");
    EXPECT_EQ(two.Ask("store-count"), count);
    EXPECT_EQ(two.Ask("status op2"), "none");

    // Blocks and a deletion made on 2, an archive on 1 and then an unblock on
    // 3 reach every instrument.
    EXPECT_EQ(two.Ask("block f0001"), "0");
    EXPECT_EQ(one.Ask("archive f0003"), "0");
    EXPECT_EQ(two.Ask("block f0002"), "0");
    EXPECT_EQ(two.Ask("delete f0004"), "0");
    for (Child* instrument : {&one, &two, &three}) {
        EXPECT_TRUE(Becomes(*instrument, "status f0001", "blocked"));
        EXPECT_TRUE(Becomes(*instrument, "status f0002", "blocked"));
        EXPECT_TRUE(Becomes(*instrument, "status f0003", "archived"));
        EXPECT_TRUE(Becomes(*instrument, "status f0004", "none"));
    }
    EXPECT_EQ(three.Ask("unblock f0002"), "0");
    for (Child* instrument : {&one, &two, &three}) {
        EXPECT_TRUE(Becomes(*instrument, "status f0002", "active"));
    }

    // 2, cut off from the site (synchronisation off), blocks a user and
    // renames another, and comes back from a restart with the store at its
    // bound: both changes reach every instrument.
    EXPECT_EQ(two.Ask("mesh-off"), "001");
    EXPECT_EQ(two.Ask("block f0005"), "0");
    EXPECT_EQ(two.Ask("rename-user f0006 Renamed"), "0");
    const std::string listOfTwo = two.Ask("list");
    two.Quit();
    const std::string twoNs = site.Node(2);
    Child restarted = Spawn([&](int in, int out) { RunInstrumentOnOwnThread(twoNs, in, out, listOfTwo); });
    for (Child* instrument : {&one, &restarted, &three}) {
        EXPECT_TRUE(Becomes(*instrument, "status f0005", "blocked"));
        EXPECT_TRUE(Becomes(*instrument, "first-name-of f0006", "Renamed"));
    }
    EXPECT_TRUE(Settled({&one, &restarted, &three}, 180s));

    for (Child* child : {&one, &restarted, &three}) {
        child->Quit();
    }
}

}  // namespace
}  // namespace korvan::user
