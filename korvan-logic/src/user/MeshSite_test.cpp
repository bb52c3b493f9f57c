// Three instruments of one site, each in a network namespace of its own with a
// private /tmp, joined by a bridge: the real user manager, mesh service and
// REST server in each. Beside them a host that knows the site id but not the
// secret, and one that proves the secret but never answers a fetch. One user
// is changed on two instruments in the same second, and one instrument is
// restarted.
//
// Root only (it makes namespaces); skipped otherwise. Everything it makes is
// removed at the end; the firewall goes through a recording command runner.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <json/json.h>

#include "kesto-utils/Encoding.h"
#include "MeshSiteHarness.h"

namespace korvan::user {
namespace {

using namespace std::chrono_literals;
using namespace site_harness;

// An answer that comes after its command's time is not taken for the next
// command's. The child here answers its first command only once the second
// has come, as an instrument busy starting answers late.
TEST(SiteHarnessTest, ALateAnswerIsNotTakenForTheNextCommands)
{
    Child child = Spawn([](int in, int out) {
        LineReader commands(in);
        std::string command;
        std::string held;
        while (commands.Read(&command, 60s)) {
            if (command == "one" && held.empty()) {
                held = "re one";
                continue;
            }
            if (!held.empty()) {
                WriteLine(out, std::exchange(held, std::string()));
            }
            WriteLine(out, "re " + command);
            if (command == "quit") {
                break;
            }
        }
        _exit(0);
    });
    EXPECT_EQ(child.Ask("one", 1s), "no answer");
    EXPECT_EQ(child.Ask("two"), "re two") << "the late answer to the command before is dropped";
    EXPECT_EQ(child.Ask("three"), "re three");
    child.Quit();
}

TEST(MeshSiteTest, ThreeInstrumentsOfASiteShareTheirUsersAndNobodyElseGetsThem)
{
    // Nodes 1-3: instruments; 4: knows the site id only; 5: proves the secret, never answers.
    KORVAN_SITE_OR_SKIP(site, 5);
    std::vector<Child> instruments = StartInstruments(site, 3);
    Child& a = instruments[0];
    Child& b = instruments[1];
    Child& c = instruments[2];

    // A sets the site up; B and C join with its list.
    const std::string listText = a.Ask("site");
    ASSERT_NE(listText, "failed");
    const auto listBytes = kesto::DecodeBase64(listText);
    Json::Value list;
    std::istringstream(std::string(listBytes.begin(), listBytes.end())) >> list;
    const std::string siteId = list["site_id"].asString();
    const auto secretBytes = kesto::DecodeBase64(list["site_secret"].asString());
    const std::string secret(secretBytes.begin(), secretBytes.end());
    ASSERT_EQ(secret.size(), 32U);
    EXPECT_EQ(b.Ask("join " + listText), "0");
    EXPECT_EQ(c.Ask("join " + listText), "0");

    const std::string impostorNs = site.Node(4), silentNs = site.Node(5);
    Child impostor = Spawn([&](int in, int out) { RunPeer(impostorNs, siteId, "", false, in, out); });
    Child silent = Spawn([&](int in, int out) { RunPeer(silentNs, siteId, secret, true, in, out); });
    ASSERT_EQ(impostor.Answer(), "ready");
    ASSERT_EQ(silent.Answer(), "ready");

    // Mesh synchronisation switched on: each opens the chain and runs.
    for (Child* instrument : {&a, &b, &c}) {
        EXPECT_EQ(instrument->Ask("mesh-on"), "11");
    }

    // Each meets the silent peer once: the time-out is logged; the impostor is refused.
    const std::string timedOut = "Could not synchronize store with " + Address(5);
    const std::string refused = "DiscoveredHost " + Address(4) + " did not prove the site secret";
    for (Child* instrument : {&a, &b, &c}) {
        EXPECT_EQ(instrument->Ask("wait-log " + B64(timedOut)), "1");
        EXPECT_EQ(instrument->Ask("wait-log " + B64("Exception: answer: timed out")), "1");
        EXPECT_EQ(instrument->Ask("wait-log " + B64(refused)), "1");
    }

    // A user made on A reaches B and C, and logs in there.
    EXPECT_EQ(a.Ask("add-user"), "0");
    EXPECT_EQ(b.Ask("has-user"), "11");
    EXPECT_EQ(c.Ask("has-user"), "11");

    // Over HTTP, across the bridge: the same hash on all three within a few intervals ...
    std::string hashes;
    for (int round = 0; round < 60; ++round) {
        std::set<std::string> seen;
        for (int node = 1; node <= 3; ++node) {
            seen.insert(Curl(site, node % 3 + 1, node, "/api/get-hash"));
        }
        hashes = *seen.begin();
        if (seen.size() == 1 && Split(hashes).second == "200") {
            break;
        }
        hashes.clear();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_FALSE(hashes.empty()) << "the three stores did not settle on one hash";

    // ... each knows the others that prove the secret, not itself, not the
    // impostor, and names the program's version ...
    for (int node = 1; node <= 3; ++node) {
        const auto [body, status] = Split(Curl(site, node, node, "/api/known-neighbors"));
        EXPECT_EQ(status, "200");
        for (int other = 1; other <= 5; ++other) {
            const bool listed = body.find("\"ip\":\"" + Address(other) + "\"") != std::string::npos;
            EXPECT_EQ(listed, other != node && other != 4) << node << " and " << other << ": " << body;
        }
        EXPECT_NE(body.find("\"version\":\"" KORVAN_VERSION "\""), std::string::npos) << body;
    }

    // ... and the store is given to nobody without the site's proof.
    const auto [storeBody, storeStatus] = Split(Curl(site, 4, 2, "/api/get-all-store-elements"));
    EXPECT_EQ(storeStatus, "403");
    for (const char* secretText : {"local_user", "ua1", "op", "argon2", "password"}) {
        EXPECT_EQ(storeBody.find(secretText), std::string::npos) << secretText << " in " << storeBody;
    }
    const auto [forged, forgedStatus] =
        Split(RunIn(site, 4, "curl -s -m 20 -w '\\n%{http_code}' -H 'X-Mesh-Challenge: x' -H 'X-Mesh-Nonce: y' "
                             "-H 'X-Mesh-Auth: z' http://" + Address(2) + ":9000/api/get-all-store-elements"));
    EXPECT_EQ(forgedStatus, "403");
    EXPECT_EQ(forged.find("local_user"), std::string::npos);
    // Neither stranger's entry was merged anywhere, while the site's user was.
    for (Child* instrument : {&a, &b, &c}) {
        EXPECT_EQ(instrument->Ask("store-has local_user.intruder"), "0");
    }

    // One user changed on A and on B in the same second: every instrument
    // ends with the same record, whichever change reached it first.
    const std::string at = std::to_string(static_cast<long long>(std::time(nullptr)) + 2);
    EXPECT_EQ(a.Ask("rename Alpha " + at), "0");
    EXPECT_EQ(b.Ask("rename Bravo " + at), "0");
    std::set<std::string> names;
    for (int round = 0; round < 100; ++round) {
        names.clear();
        for (Child* instrument : {&a, &b, &c}) {
            names.insert(instrument->Ask("first-name"));
        }
        if (names.size() == 1 && *names.begin() != "Otto") {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(names.size(), 1U) << "the instruments disagree: " << *names.begin() << " / " << *names.rbegin();
    EXPECT_TRUE(*names.begin() == "Alpha" || *names.begin() == "Bravo") << *names.begin();

    // C restarted (with the list it was given): a user made on it reaches the
    // others within a few discovery intervals, not after a paused minute.
    c.Quit();
    const std::string cNs = site.Node(3);
    Child restarted = Spawn([&](int in, int out) { RunInstrumentOnOwnThread(cNs, in, out, listText); });
    EXPECT_EQ(restarted.Ask("add-user op2"), "0");
    EXPECT_EQ(a.Ask("has-user op2 25"), "11");
    EXPECT_EQ(b.Ask("has-user op2 25"), "11");
    std::string restartedName;
    for (int round = 0; round < 100 && restartedName != *names.begin(); ++round) {
        restartedName = restarted.Ask("first-name");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(restartedName, *names.begin());

    // Mesh switched off on A: the chain is flushed, both threads end, and B
    // hears no more of A while it still hears C.
    EXPECT_EQ(a.Ask("mesh-off"), "001");
    // The number of the newest datagram B took from an instrument.
    auto heardOn = [](Child& instrument, int node) {
        return std::atoll(instrument.Ask("heard " + Address(node)).c_str());
    };
    // Two of C's datagrams sent after the stop have been handled: nothing of A's is still queued.
    const long long cBefore = heardOn(b, 3);
    for (int i = 0; i < 600 && heardOn(b, 3) < cBefore + 2; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    const long long aSeen = heardOn(b, 1);
    const long long cSeen = heardOn(b, 3);
    for (int i = 0; i < 600 && heardOn(b, 3) < cSeen + 3; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(heardOn(b, 3), cSeen + 3) << "B stopped hearing C";
    EXPECT_EQ(heardOn(b, 1), aSeen) << "A still sends after its mesh was switched off";

    for (Child* child : {&a, &b, &restarted, &impostor, &silent}) {
        child->Quit();
    }
}

// One instrument of a site founds a new site without a restart, another of
// the site and a fourth join it: nothing of the first site, its users nor its
// members, reaches the new site's lists, also where synchronisation runs on
// while its switch-off waits for an approval, and the first site's
// administrator is not let in there.
TEST(MeshSiteTest, ANewSiteTakesNothingOfTheSiteLeft)
{
    KORVAN_SITE_OR_SKIP(site, 4);
    std::vector<Child> instruments = StartInstruments(site, 4);
    Child& a = instruments[0];
    Child& b = instruments[1];
    Child& c = instruments[2];
    Child& d = instruments[3];

    // Site A on three instruments, with a user made on A that reached C.
    const std::string listA = a.Ask("site");
    ASSERT_NE(listA, "failed");
    EXPECT_EQ(b.Ask("join " + listA), "0");
    EXPECT_EQ(c.Ask("join " + listA), "0");
    for (Child* instrument : {&a, &b, &c}) {
        EXPECT_EQ(instrument->Ask("mesh-on"), "11");
    }
    EXPECT_EQ(a.Ask("add-user op"), "0");
    EXPECT_EQ(c.Ask("has-user op"), "11");
    EXPECT_EQ(c.Ask("store-has local_user.ua1"), "1");

    // C founds site B, its system administrator logged in with approval on:
    // the switch-off of synchronisation waits for an approval, and the mesh
    // runs on meanwhile, for site B. B joins site B the same way, while A goes
    // on sending as site A. D, which never held site A, joins it and switches
    // the mesh on; on C it never stopped, so its chain was opened once.
    const std::string listB = c.Ask("new-site");
    ASSERT_NE(listB, "failed");
    EXPECT_EQ(c.Ask("mesh-state"), "1 off, approved on");
    EXPECT_EQ(b.Ask("join " + listB + " sa"), "0");
    EXPECT_EQ(b.Ask("mesh-state"), "1 off, approved on");
    EXPECT_EQ(d.Ask("join " + listB), "0");
    EXPECT_EQ(c.Ask("mesh-on"), "11");
    EXPECT_EQ(d.Ask("mesh-on"), "11");

    // The mesh of site B works: a user made on C reaches D and B, and C and D
    // serve one hash.
    EXPECT_EQ(c.Ask("add-user opb ub1"), "0");
    EXPECT_EQ(d.Ask("has-user opb"), "11");
    EXPECT_EQ(b.Ask("has-user opb"), "11");
    // Waits for the two hashes to agree, with a limit for a loaded machine.
    bool agreed = false;
    for (const auto end = std::chrono::steady_clock::now() + 180s; !agreed && std::chrono::steady_clock::now() < end;) {
        const auto [hashC, statusC] = Split(Curl(site, 4, 3, "/api/get-hash"));
        const auto [hashD, statusD] = Split(Curl(site, 3, 4, "/api/get-hash"));
        agreed = statusC == "200" && hashC == hashD;
        if (!agreed) {
            std::this_thread::sleep_for(500ms);
        }
    }
    EXPECT_TRUE(agreed) << "C and D did not settle on one store";
    // Both hear site A's members after the switch and refuse them: anything
    // of site A that could arrive has had its chance.
    for (Child* instrument : {&c, &d}) {
        EXPECT_EQ(instrument->Ask("wait-log " + B64(" did not prove the site secret")), "1");
    }

    for (Child* instrument : {&b, &c, &d}) {
        EXPECT_EQ(instrument->Ask("users"), "opb,sb,ub1,ub2,");
        for (const char* key : {"local_user.ua1", "local_user.sa", "local_user.op"}) {
            EXPECT_EQ(instrument->Ask(std::string("store-has ") + key), "0") << key;
        }
        EXPECT_NE(instrument->Ask("login ua1 ua1-pass"), "0") << "site A's administrator let in on site B";
        EXPECT_EQ(instrument->Ask("login ub1 ub1-pass"), "0");
    }
    // C lists no member of site A among its neighbours, and D, whose store
    // it waited for. B, which took site B's store from C, may not have been
    // heard by C yet: it announces on its own schedule.
    const auto [neighbours, status] = Split(Curl(site, 3, 3, "/api/known-neighbors"));
    EXPECT_EQ(status, "200");
    for (const int other : {1, 3, 4}) {
        const bool listed = neighbours.find("\"ip\":\"" + Address(other) + "\"") != std::string::npos;
        EXPECT_EQ(listed, other == 4) << other << ": " << neighbours;
    }
    // Site A keeps its users.
    EXPECT_EQ(a.Ask("users"), "op,sa,ua1,ua2,");

    for (Child* child : {&a, &b, &c, &d}) {
        child->Quit();
    }
}

// Operators whose names and properties are written in the scripts labs keep
// them in, added on one instrument of a site of three: each arrives on the
// two others as it was written, and logs in there.
TEST(MeshSiteTest, NamesInAnyScriptReachEveryInstrumentAsWritten)
{
    KORVAN_SITE_OR_SKIP(site, 3);
    std::vector<Child> instruments = StartInstruments(site, 3);
    Child& a = instruments[0];
    const std::string listText = a.Ask("site");
    ASSERT_NE(listText, "failed");
    EXPECT_EQ(instruments[1].Ask("join " + listText), "0");
    EXPECT_EQ(instruments[2].Ask("join " + listText), "0");
    for (Child& instrument : instruments) {
        EXPECT_EQ(instrument.Ask("mesh-on"), "11");
    }
    const char* const records[] = {
        R"({"unique":"zofia.wojcik","first":"Zofia Małgorzata","last":"Wójcik-Szczepańska","properties":)"
        R"({"department":"Zakład Mikrobiologii Klinicznej","title":"Kierownik kontroli jakości",)"
        R"("email":"zofia.wojcik-szczepanska@laboratorium.example.pl","phone":"+48 22 123 45 67"}})",
        R"({"unique":"αικατερίνη.π","first":"Αικατερίνη","last":"Παπαδοπούλου-Κωνσταντινίδου","properties":)"
        R"({"department":"Τμήμα Κλινικής Μικροβιολογίας","title":"Υπεύθυνη Ποιοτικού Ελέγχου",)"
        R"("email":"a.papadopoulou@lab.example.gr","phone":"+30 210 123 4567"}})",
        R"({"unique":"екатерина.с","first":"Екатерина Александровна","last":"Степанова-Воскресенская",)"
        R"("properties":{"department":"Отдел клинической микробиологии","title":"Руководитель контроля качества",)"
        R"("email":"e.stepanova@lab.example.ru","phone":"+7 495 123-45-67"}})",
        R"({"unique":"高橋美智子","first":"美智子","last":"高橋","properties":{"department":"臨床微生物検査部 品質管理課",)"
        R"("title":"品質管理責任者","email":"m.takahashi@lab.example.jp","phone":"+81 3-1234-5678"}})",
        R"({"unique":"عبدالرحمن.ه","first":"عبد الرحمن محمد","last":"الهاشمي","properties":)"
        R"({"department":"قسم الأحياء الدقيقة السريرية","title":"مسؤول مراقبة الجودة",)"
        R"("email":"a.alhashimi@lab.example.ae","phone":"+971 2 123 4567"}})",
    };
    for (const char* text : records) {
        Json::Value record;
        std::istringstream(text) >> record;
        const std::string name = record["unique"].asString();
        ASSERT_EQ(a.Ask("add-record " + B64(text)), "0") << name;
        for (Child* other : {&instruments[1], &instruments[2]}) {
            const std::string arrived = other->Ask("record-of " + name);
            ASSERT_NE(arrived, "none") << name;
            const auto bytes = kesto::DecodeBase64(arrived);
            Json::Value got;
            std::istringstream(std::string(bytes.begin(), bytes.end())) >> got;
            EXPECT_EQ(got, record) << name;
            EXPECT_EQ(other->Ask("has-user " + name), "11") << name << ": arrived, and logs in";
        }
    }
}

}  // namespace
}  // namespace korvan::user
