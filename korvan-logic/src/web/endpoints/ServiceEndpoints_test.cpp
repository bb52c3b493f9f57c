/*
 * Sends requests to the service routes and the update-button route, then checks both the answers
 * and what they left behind in the head, the component records, the audit trail and the recorded
 * commands. The fixture swaps in a scripted head, a self test, seeded records and a Wi-Fi
 * interface that writes below the test directory, while a recording runner takes the place of real
 * programs. Work that a request leaves on the main loop is done only when a test calls Run, so
 * such results are checked after it.
 */
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <future>

#include "kesto-linux/WifiInterface.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// A head that is ready at once and counts what the blower is told.
class ReadyHead : public CalibratedHead {
public:
    // Calls back before it returns, so a test knows the head's outcome by the time the request is
    // answered. TurnedOff leads into the failure branch of the self-test start.
    void TurnOnSimpleHead(PowerStateCallback callback) override
    {
        ++turnOns;
        callback(ready ? SimpleHeadPowerStateId::Ready : SimpleHeadPowerStateId::TurnedOff);
    }
    kesto::ErrorCode StartBlower(unsigned rpm) override
    {
        // Noted even when the call then fails: blowerRpm is the last speed asked for, not proof
        // that the head accepted it.
        blowerRpm = rpm;
        // The routes only compare with kNoError, so any other code would serve as the failure.
        return ready ? kesto::kNoError : static_cast<kesto::ErrorCode>(-82047);
    }
    kesto::ErrorCode StopBlower() override
    {
        blowerRpm = 0;
        ++stops;
        return ready ? kesto::kNoError : static_cast<kesto::ErrorCode>(-82047);
    }
    // Tests switch this off midway to make turning on, starting and stopping fail from then on.
    bool ready = true;
    int turnOns = 0;
    int stops = 0;
    unsigned blowerRpm = 0;
};

// Reports one passed and one failed check per run, so a test sees both values and their order in
// the answer.
class OneCheck : public kesto::ISelfTestable {
public:
    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override
    {
        ++runs;
        results->push_back({true, "Battery OK"});
        results->push_back({false, "Display missing"});
    }
    int runs = 0;
};

class ServiceRoutesTest : public RoutesTest {
protected:
    // Extend is static because the base class receives it before this object is fully constructed.
    ServiceRoutesTest() : RoutesTest(&Extend)
    {
        // With user management on, the routes tell sessions and user types apart, which the 401
        // and access-rights checks below rely on.
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        controller->ChangeToDomainMenuScreen();
        Run();
    }

    static void Extend(core::AppComponents::Members& members, const std::filesystem::path& dir)
    {
        auto head = std::make_shared<ReadyHead>();
        members.simpleHeadController = head;
        auto selfTest = std::make_shared<SelfTest>(members.mainloop);
        selfTest->Initialize(members.audittrailWriter);
        members.selfTest = selfTest;
        auto file = std::make_shared<kesto::JsonFile>(nullptr);
        // Usage rises by 100 per name, in order: Base PCB 100, Head PCB 200, Blower 300, Battery
        // 400, Display 500, Filter 600. Each component can thus be recognised by its number.
        std::int64_t usage = 100;
        for (const char* name : ComponentsInfo::kComponentNames) {
            // Only the first letter goes in, so Base PCB, Blower and Battery all start as "SN-B";
            // their usage times tell them apart.
            file->GetJson()["Components"][name]["SerialNumber"] = std::string("SN-") + name[0];
            file->GetJson()["Components"][name]["UsageSeconds"] = static_cast<Json::Int64>(usage);
            usage += 100;
        }
        file->SetWritableFile((dir / "instrument-components.json").string());
        // The clock given here stands still at one value, so no expectation depends on the real
        // time.
        members.componentsInfo =
            std::make_shared<ComponentsInfo>(file, members.audittrailWriter, members.mainloop, [] { return kesto::DateTime(1000); });
        // The supplicant file lies in the test's own directory, where the Wi-Fi test reads it back
        // and the machine's real settings stay untouched.
        members.wifiInterface = std::make_shared<kesto::WifiInterface>((dir / "wifi/wpa.conf").string());
    }

    // The downcast holds because Extend puts a ReadyHead in this place; a fixture with another
    // head must not use it.
    ReadyHead& Head() { return static_cast<ReadyHead&>(*components->GetSimpleHeadController()); }

    // Reads the records through the route, as a client would, into serial number and usage by
    // name. The result is a copy, so it has to be fetched again after a change.
    std::map<std::string, std::pair<std::string, std::int64_t>> ComponentsOverRest()
    {
        const auto answer = Call(Get("/api/service/components"));
        EXPECT_EQ(answer.status, 200);
        std::map<std::string, std::pair<std::string, std::int64_t>> out;
        // Kept in a variable because the loop refers into it; looping over a member of the
        // temporary would outlive its data.
        const auto json = Parse(answer.body);
        for (const auto& entry : json["components"]) {
            out[entry["name"].asString()] = {entry["serialNumber"].asString(), entry["usageSeconds"].asInt64()};
        }
        return out;
    }

    std::shared_ptr<kesto::testing::RecordingCommandRunner> runner_ =
        std::make_shared<kesto::testing::RecordingCommandRunner>();
    // Initialised from runner_ and therefore declared after it. Both exist before the
    // constructor's body runs the loop, so programs started there are recorded as well.
    kesto::testing::ScopedCommandRunner scopedRunner_{runner_};
};

TEST_F(ServiceRoutesTest, ReadingNeedsNoSessionButChangingNeedsAServiceEngineer)
{
    const auto components = Call(Get("/api/service/components"));
    ASSERT_EQ(components.status, 200);
    std::vector<std::string> names;
    const auto json = Parse(components.body);
    for (const auto& entry : json["components"]) {
        names.push_back(entry["name"].asString());
    }
    // ElementsAre checks the order too, which clients see as the order of the list.
    EXPECT_THAT(names, ::testing::ElementsAre("Base PCB", "Head PCB", "Blower", "Battery", "Display", "Filter"));
    // The six members are voltage, current, temperature, charge and the two health values.
    EXPECT_EQ(Parse(Call(Get("/api/service/battery-status")).body).size(), 6U);
    // No link reported (the recording runner starts no program): two empty texts.
    EXPECT_EQ(Call(Get("/api/service/wifi-status")).body, R"({"ssid":"","strength":""})");
    EXPECT_EQ(Call(Get("/api/service/self-test")).body, R"({"tests":[]})");

    EXPECT_EQ(Call(Post("/api/service/self-test", "")).status, 401);
    // The refused call must not have got as far as the handler, which would have turned the head
    // on.
    EXPECT_EQ(Head().turnOns, 0);
    const auto admin = Session("sam", kesto::UserType::kSysAdmin);
    EXPECT_EQ(Call(Post("/api/service/self-test", "", admin)).body, "OK") << "a system administrator may self-test";
    // Each body is valid for its route, so the user type is the only reason left for the refusal.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/service/serial-number", R"({"serialNumber":"X-1"})"},
             {"/api/service/components/usagetime", R"({"name":"Blower"})"},
             {"/api/service/start-blower", R"({"rpm":1000})"}}) {
        const auto refused = Call(Post(path, body, admin));
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_EQ(refused.body, "ErrMsg:User has no access rights") << path;
    }
    EXPECT_EQ(Head().blowerRpm, 0U);
    // 300 is the seeded value of the third name: the refused reset has not touched it.
    EXPECT_EQ(ComponentsOverRest()["Blower"].second, 300);
}

TEST_F(ServiceRoutesTest, BodiesAreCheckedBeforeTheSessionAndAbsentMembersAreRefused)
{
    // Without a session: the body decides first, a readable one gets 401.
    EXPECT_EQ(Call(Post("/api/service/start-blower", "{}")).status, 401);
    // An array does not map to the object, and neither does the unknown member in the next call.
    // Both get 500 although no session is given, while {} maps with its rpm absent and so gets as
    // far as the 401.
    EXPECT_EQ(Call(Post("/api/service/start-blower", "[]")).status, 500);
    EXPECT_EQ(Call(Post("/api/service/start-blower", R"({"speed":1})")).status, 500);
    const auto null = Call(Post("/api/service/start-blower", "null"));
    EXPECT_EQ(null.status, 400);
    EXPECT_EQ(Parse(null.body)["message"].asString(), "Missing valid body parameter 'start_blower_data'");

    const auto engineer = Session("eve", kesto::UserType::kServiceEngineer);
    // An explicit null maps like an absent member and is refused by the handler itself, not by the
    // body check.
    const auto noRpm = Call(Post("/api/service/start-blower", R"({"rpm":null})", engineer));
    EXPECT_EQ(noRpm.status, 400);
    EXPECT_EQ(Parse(noRpm.body)["message"].asString(), "ErrMsg:RPM is required!");

    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string answer;
    };
    // Run in this order by one engineer: the blower starts, stops on 0, and the remaining bodies
    // are refused without changing a record.
    const std::vector<Case> cases = {
        {"/api/service/start-blower", R"({"rpm":1200})", 200, "OK"},
        {"/api/service/start-blower", R"({"rpm":0})", 200, "OK"},
        {"/api/service/components/usagetime", R"({"name":null})", 400, "ErrMsg:Missing member 'name'"},
        {"/api/service/components/usagetime", R"({"name":"Wheel"})", 400, "ErrMsg:Unknown component"},
        {"/api/service/components/serialnumber", R"({"name":"Blower"})", 400, "ErrMsg:Missing member 'serialNumber'"},
        {"/api/service/components/serialnumber", R"({"name":"Blower","serialNumber":"a b"})", 400,
         "ErrMsg:Invalid component or serial number"},
        {"/api/service/serial-number", "{}", 400, "ErrMsg:Missing member 'serialNumber'"},
        {"/api/service/temporary-wifi", R"({"ssid":"lab"})", 400, "ErrMsg:Missing member 'passphrase'"},
    };
    for (const auto& c : cases) {
        const auto answer = Call(Post(c.path, c.body, engineer));
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(answer.body, c.answer) << c.path << " " << c.body;
    }
    EXPECT_EQ(Head().stops, 1) << "an rpm of 0 stops the blower";
    // The unknown name, the missing serial number and the malformed one have left the Blower entry
    // as it was seeded.
    EXPECT_EQ(ComponentsOverRest()["Blower"], std::make_pair(std::string("SN-B"), std::int64_t{300}));

    Head().ready = false;
    EXPECT_EQ(Call(Post("/api/service/stop-blower", "", engineer)).body, "ErrMsg:Failed to stop the blower");
    EXPECT_EQ(Call(Post("/api/service/start-blower", R"({"rpm":900})", engineer)).body,
              "ErrMsg:Failed to start the blower");
}

TEST_F(ServiceRoutesTest, ConcurrentChangesEachActOnTheirOwnComponent)
{
    const auto engineer = Session("eve", kesto::UserType::kServiceEngineer);
    const auto port = server_->GetPort();
    // The request runs on a thread of its own and captures copies of the port, session and name,
    // so it does not touch the fixture.
    auto reset = [port, engineer](const std::string& name) {
        return std::async(std::launch::async, [port, engineer, name] {
            return Exchange(port, Post("/api/service/components/usagetime", R"({"name":")" + name + R"("})", engineer));
        });
    };
    for (int round = 0; round < 5; ++round) {
        // Both requests are launched before the first is awaited, so they can overlap; five rounds
        // give them several chances to disturb each other.
        auto blower = reset("Blower");
        auto filter = reset("Filter");
        EXPECT_EQ(AwaitWithLoop(blower).body, "OK");
        EXPECT_EQ(AwaitWithLoop(filter).body, "OK");
    }
    auto records = ComponentsOverRest();
    EXPECT_EQ(records["Blower"].second, 0);
    EXPECT_EQ(records["Filter"].second, 0);
    // The four components nobody reset keep their seeded usage, which shows that no reset wrote to
    // a neighbour.
    EXPECT_EQ(records["Base PCB"].second, 100);
    EXPECT_EQ(records["Head PCB"].second, 200);
    EXPECT_EQ(records["Battery"].second, 400);
    EXPECT_EQ(records["Display"].second, 500);

    EXPECT_EQ(Call(Post("/api/service/components/serialnumber", R"({"name":"Display","serialNumber":"D-9"})", engineer))
                  .body,
              "OK");
    EXPECT_EQ(Call(Post("/api/service/serial-number", R"({"serialNumber":"KV-0042"})", engineer)).body, "OK");
    records = ComponentsOverRest();
    EXPECT_EQ(records["Display"].first, "D-9");
    // Base PCB keeps its number although the device's own was just set: the two are separate
    // entries.
    EXPECT_EQ(records["Base PCB"].first, "SN-B");
    EXPECT_EQ(components->GetComponentsInfo()->GetHwSerialNumber(), "KV-0042");
}

TEST_F(ServiceRoutesTest, TheSelfTestRunsOnTheLoopAndItsResultsStayReadable)
{
    auto check = std::make_shared<OneCheck>();
    components->GetSelfTest()->RegisterSelfTest(check);
    const auto engineer = Session("eve", kesto::UserType::kServiceEngineer);

    Head().ready = false;
    EXPECT_EQ(Call(Post("/api/service/self-test", "", engineer)).body, "OK");
    // Lets the loop finish what is waiting, so that a procedure wrongly queued would have run
    // before the count is checked.
    Run();
    EXPECT_EQ(check->runs, 0) << "no head, no self test";

    Head().ready = true;
    EXPECT_EQ(Call(Post("/api/service/self-test", "", engineer)).body, "OK");
    Run();
    EXPECT_EQ(check->runs, 1);
    const std::string expected = R"({"tests":[{"passed":true,"data":"Battery OK"},{"passed":false,"data":"Display missing"}]})";
    EXPECT_EQ(Call(Get("/api/service/self-test")).body, expected);
    EXPECT_EQ(Call(Get("/api/service/self-test")).body, expected) << "results stay until the next procedure";
    // Two starts were accepted but only the second ran, so the trail must hold exactly one row for
    // a finished test.
    int finished = 0;
    for (const auto& entry : audit->Entries()) {
        finished += entry.message == "Self test finished" ? 1 : 0;
    }
    EXPECT_EQ(finished, 1);
}

TEST_F(ServiceRoutesTest, TemporaryWifiRunsItsProgramsWithoutAShell)
{
    // The quotes and semicolons would end a quoted string and start a command of their own if the
    // name ever reached a shell or the file unescaped.
    const std::string ssid = R"(a";reboot;")";
    // The prepared output is found by the full command, name included, and supplies the 64-digit
    // key that the real program would derive.
    runner_->SetOutput("wpa_passphrase " + ssid,
                       std::string("network={\n\tssid=\"x\"\n\tpsk=") + std::string(64, 'a') + "\n}\n");
    const auto eve = LoggedIn("eve", kesto::UserType::kServiceEngineer);
    // Written by the JSON library because the quotes in the name must be escaped for the body to
    // stay readable.
    const auto body = [&](const std::string& name, const std::string& sealed) {
        Json::Value json;
        json["ssid"] = name;
        json["passphrase"] = sealed;
        return Json::FastWriter().write(json);
    };

    // Sealed to another session, or not sealed at all: nothing runs.
    ASSERT_EQ(userManager->AddUser("olli", "secret-olli", kesto::UserType::kServiceEngineer, "Olli", "Other"), 0);
    const auto other = Open("olli");
    // Sealed with olli's session but sent with eve's token, so eve's key cannot open it.
    const auto foreign = Call(Post("/api/service/temporary-wifi", body(ssid, Seal(other.first, other.second, "pass-1234")),
                                   Bearer(eve.first)));
    EXPECT_EQ(foreign.status, 401);
    EXPECT_EQ(foreign.body, "ErrMsg:Failed to decrypt WiFi Password");
    EXPECT_EQ(Call(Post("/api/service/temporary-wifi", body(ssid, "pass-1234"), Bearer(eve.first))).status, 401);
    // 33 bytes is one above the limit. The passphrase is properly sealed, so the name alone causes
    // the refusal.
    EXPECT_EQ(Call(Post("/api/service/temporary-wifi", body(std::string(33, 's'),
                                                              Seal(eve.first, eve.second, "pass-1234")),
                        Bearer(eve.first)))
                  .body,
              "ErrMsg:Invalid SSID");
    // "short" has 5 characters, below the minimum of 8, and is sealed correctly so that it reaches
    // the length check.
    EXPECT_EQ(Call(Post("/api/service/temporary-wifi", body(ssid, Seal(eve.first, eve.second, "short")),
                        Bearer(eve.first)))
                  .body,
              "ErrMsg:Invalid WiFi Password");
    // Checked before the valid request: none of the refused ones may have started a program.
    EXPECT_TRUE(runner_->Calls().empty());

    const auto answer =
        Call(Post("/api/service/temporary-wifi", body(ssid, Seal(eve.first, eve.second, "pass-1234")), Bearer(eve.first)));
    EXPECT_EQ(answer.body, "OK");
    bool derived = false;
    for (std::size_t i = 0; i < runner_->Calls().size(); ++i) {
        const auto& call = runner_->Calls()[i];
        EXPECT_FALSE(call.shell) << call.words.front();
        if (call.words == std::vector<std::string>{"wpa_passphrase", ssid}) {
            derived = true;
            // The passphrase is handed over as input, ended by a line break, and not as an
            // argument. Inputs and calls share their index.
            EXPECT_EQ(runner_->Inputs()[i], std::optional<std::string>("pass-1234\n"));
        }
    }
    EXPECT_TRUE(derived);
    EXPECT_TRUE(components->GetWifiInterface()->IsTemporary());
    const auto conf = kesto::ReadFileToString(dir_ / "wifi/wpa.conf");
    ASSERT_TRUE(conf);
    // The name is written as hex bytes: 61 is a, 22 the quote, 3b the semicolon. No character of
    // it can end the setting early.
    EXPECT_THAT(*conf, ::testing::HasSubstr("ssid=61223b7265626f6f743b22"));
    EXPECT_THAT(*conf, ::testing::Not(::testing::HasSubstr("reboot")));
    EXPECT_THAT(*conf, ::testing::Not(::testing::HasSubstr("pass-1234")));
}

// The browser's update button opens the update chain of the firewall and
// audits the click in the engineer's name; a firewall that refuses is audited
// as well, and the page still gets its answer.
TEST_F(ServiceRoutesTest, UpdateButtonOpensTheFirewallOnceItsClickIsAudited)
{
    // Compared word for word with the recorded command and used again below to give that same
    // command a failing status.
    const std::string allow = "sudo -n /usr/sbin/iptables -I UPDATE 1 -j ACCEPT";
    const std::string path = "/api/web-action/update-button-clicked";
    // Returns the rows added since a count taken earlier, which works because the entries come
    // oldest first. The count must be taken right before the click.
    const auto NewRows = [this](std::size_t from) {
        std::vector<report::IReportStore::Entry> entries;
        EXPECT_TRUE(store_->GetEntries(entries, true, 0, 0));
        return std::vector<report::IReportStore::Entry>(entries.begin() + static_cast<std::ptrdiff_t>(from),
                                                        entries.end());
    };
    const auto engineer = Session("eve", kesto::UserType::kServiceEngineer);
    std::size_t before = store_->GetTotalEntryCount();
    const auto clicked = Call(Post(path, "", engineer));
    EXPECT_EQ(clicked.status, 200);
    EXPECT_EQ(clicked.body, "OK");
    EXPECT_THAT(runner_->Commands(), ::testing::ElementsAre(allow));
    auto rows = NewRows(before);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].message, "'Update' buttton on webUI was clicked");
    EXPECT_EQ(rows[0].category, kesto::IReportWriter::kCategoryTechnical);

    // From here on the same command reports failure, so the click is followed by a second row
    // about the refusal.
    runner_->SetStatus(allow, 256);
    before = store_->GetTotalEntryCount();
    EXPECT_EQ(Call(Post(path, "", engineer)).body, "OK");
    rows = NewRows(before);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].message, "'Update' buttton on webUI was clicked");
    EXPECT_THAT(rows[1].message, ::testing::HasSubstr("28758"));
    // The runner keeps its list over the whole test: one command from the first click and one from
    // this one.
    EXPECT_EQ(runner_->Commands().size(), 2U);

    // A click whose row the trail refuses (every commit turned into a
    // rollback) opens nothing.
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), [](void*) { return 1; }, nullptr);
    const auto refused = Call(Post(path, "", engineer));
    // Removed before the checks, so that writes after this request can be committed again.
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), nullptr, nullptr);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(runner_->Commands().size(), 2U) << "the firewall was opened";
}

}  // namespace
}  // namespace korvan::web
