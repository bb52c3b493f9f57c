/*
 * Exercises the anemometer code from the bare message texts up to a serial link on a
 * pseudo-terminal. Requests leave through a link object, and replies come back through its message
 * callback into the controller, which fills its cached values and sends the next request of the
 * start-up exchange. The fixtures share one main loop, one recording audit trail and one
 * controller; the serial fixture adds a fake device, a device manager and an anemometer manager on
 * top. Replies from the simulator and the serial link arrive only while the main loop runs, so
 * those tests must turn the loop before they check results.
 */
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <json/reader.h>

#include "device/anemometer/FakeAnemometer.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/AnemometerManager.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/user/IUserManager.h"

namespace korvan {
namespace {

using kesto::testing::LogCapture;
using kesto::testing::RunUntil;
using kesto::testing::RunUntilIdle;
using namespace std::chrono_literals;

// Used for expected values and as keys of the fake's reply table. Most tests therefore follow a
// changed request text silently; the literals and sizes in RequestTextsAreExact are what pin the
// wording.
PellanCommands commands;

// The parse result is ignored, so a typing error in a test's JSON does not stop here but shows up
// later as missing members.
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

TEST(AnemometerProtocol, RequestTextsAreExact)
{
    EXPECT_EQ(commands.GetLinkRequest(), "{\"COMMAND\":\"SELI\",\"SETTER\":false,\"LINK\":false}\r\n");
    // 46 characters of JSON plus CR LF. The line end is part of the request text, and the fake
    // anemometer looks replies up by the text with it.
    EXPECT_EQ(commands.GetLinkRequest().size(), 48U);
    EXPECT_EQ(commands.GetDeviceInfoRequest().size(), 294U);
    EXPECT_NE(commands.GetDeviceInfoRequest().find("\"PCBSERIAL\":\"NULL\""), std::string::npos);
    EXPECT_EQ(commands.GetCurrentMeasurementRequest().size(), 138U);
    EXPECT_NE(commands.GetCurrentMeasurementRequest().find("\"TEMPERATURE\":[0, 0]"), std::string::npos);
    EXPECT_EQ(commands.GetEventsListRequest(), "{\"COMMAND\":\"DLOG\",\"SETTER\":false,\"EventsList\":[0]}\r\n");
    EXPECT_EQ(commands.GetResetEventsListRequest(), "{\"COMMAND\":\"DLOG\",\"SETTER\":true,\"EventsList\":[0]}\r\n");
    EXPECT_EQ(PellanCommands::GetBaudrateRequest(230400),
              "{\"COMMAND\":\"BAUD\",\"SETTER\":true,\"BAUDRATE\":230400}\r\n");
    EXPECT_EQ(GetName(AnemometerType::Pellan), "TARN-50 Pellan");
    LogCapture log;
    // 3 is cast in to get a value without a name. The capture has to exist before this call, or
    // the log line would be missed.
    EXPECT_EQ(GetName(static_cast<AnemometerType>(3)), "");
    EXPECT_TRUE(log.Contains("Unexpected AnemometerType"));
}

TEST(AnemometerProtocol, RepliesDecodeWithDefaultsForMissingMembers)
{
    PellanDataTypeConverter converter;
    const auto empty = converter.ConvertDeviceInformation(Parse(R"({"COMMAND":"DINF"})"));
    EXPECT_EQ(empty.hwVersion, 0);
    EXPECT_EQ(empty.pcbSerial, "");
    // A whole number is accepted for the floating-point FWVERSION, while the integer HWVERSION
    // loses its fraction: 1.9 becomes 1, not 2.
    const auto info = converter.ConvertDeviceInformation(Parse(R"({"FWVERSION":1,"HWVERSION":1.9,"PCBSERIAL":"5022"})"));
    EXPECT_EQ(info.fwVersion, 1.0);
    EXPECT_EQ(info.hwVersion, 1);
    // An array shorter than two fills from the front and leaves the rest at 0. The values 21.5 and
    // 99.5 are exact in binary, which is why plain equality works.
    const auto one = converter.ConvertCurrentMeasurement(Parse(R"({"TEMPERATURE":[21.5],"FLOWLPM":99.5})"));
    EXPECT_EQ(one.temperature[0], 21.5F);
    EXPECT_EQ(one.temperature[1], 0.0F);
    EXPECT_EQ(one.flowLpm, 99.5F);
    EXPECT_TRUE(converter.ConvertEventsList(Parse(R"({"EventsList":[]})")).empty());
    // Events are kept as text, so the number 0 in the list becomes the string "0" and is not taken
    // for an empty list.
    EXPECT_EQ(converter.ConvertEventsList(Parse(R"({"EventsList":[0]})")), std::vector<std::string>{"0"});
    EXPECT_FALSE(converter.ConvertLink(Parse(R"({"COMMAND":"SELI"})")));
    // A missing member gives a default, but one of the wrong type throws. The controller has to
    // catch this, which MalformedMessagesAreDroppedAndOnlyTheSerialLinkReachesTheErrorSlot checks
    // with the same kind of message.
    EXPECT_THROW(converter.ConvertCurrentMeasurement(Parse(R"({"FLOWLPM":"x"})")), Json::LogicError);
}

// A link whose replies come from a script, delivered at once (like the serial
// link) or as main-loop tasks (like the simulator and the web).
class ScriptedLink : public IAnemometerCommunication {
public:
    // Records the request before anything else, so sent keeps the true order even when a reply
    // triggers further requests. With an empty script it still reports success and the test
    // delivers replies by hand.
    bool SendMessage(const std::string& message) override
    {
        sent.push_back(message);
        if (replies.empty()) {
            return true;
        }
        // Copied and removed from the queue before the callback runs, because the receiver may
        // send its next request from inside the callback. That nested call must find the following
        // reply at the front, not this one again.
        const std::string reply = replies.front();
        replies.pop_front();
        callback(reply);
        return true;
    }
    void SetMessageReceivedCallback(sigc::slot<void(std::string)> slot) override { callback = std::move(slot); }
    // Hands over a message without a request before it, which lets a test play unexpected messages
    // or a link that has already been replaced.
    void Deliver(const std::string& message) { callback(message); }

    std::vector<std::string> sent;
    std::deque<std::string> replies;
    sigc::slot<void(std::string)> callback;
};

// Builds a controller without a link; each test attaches the kind it needs. The callbacks write
// into the fixture's own members, so a test reads the outcome there.
class AnemometerControllerTest : public ::testing::Test {
protected:
    AnemometerControllerTest()
    {
        controller->SetErrorCallback([this](kesto::ErrorCode code) { errors.push_back(code); });
        controller->SetAuditWriter(audit);
        controller->InitCompleted.Connect([this] { ++initCompleted; });
    }

    // Must stay ahead of controller: members are initialised in the order of declaration, and the
    // controller's initialiser takes the loop.
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<AnemometerController> controller = std::make_shared<AnemometerController>(
        mainloop, std::make_shared<PellanCommands>(), std::make_shared<PellanDataTypeConverter>());
    // Filled by the controller's error callback and, in SerialLinkTest, by the manager's as well,
    // so the order of entries is the order of reports from both.
    std::vector<kesto::ErrorCode> errors;
    // A count rather than a flag, so that a second completion of the same initialisation would be
    // noticed.
    int initCompleted = 0;
};

TEST_F(AnemometerControllerTest, MalformedMessagesAreDroppedAndOnlyTheSerialLinkReachesTheErrorSlot)
{
    // Refused messages are logged once per reason and minute, however many come.
    LogCapture log;
    // The log capture spans both rounds. Each round sends three messages with unexpected content,
    // yet the count stays 1 after the second round too, because the limit is not reset by a new
    // link.
    for (const bool serial : {false, true}) {
        auto link = std::make_shared<ScriptedLink>();
        controller->SetCommunication(link, serial);
        // Puts a known value into the cache; the refused messages that follow must leave 12.5
        // standing.
        link->Deliver(R"({"COMMAND":"CUME","FLOWLPM":12.5})");
        ASSERT_EQ(controller->GetCurrentMeasurement()->flowLpm, 12.5F);

        link->Deliver(R"({"COMMAND":"CUME","FLOWLPM":"x"})");
        link->Deliver(R"({"COMMAND":"CUME","TEMPERATURE":{}})");
        link->Deliver(R"({"COMMAND":{"x":1}})");
        EXPECT_EQ(log.Count("Dropped anemometer message with unexpected content"), 1);
        EXPECT_EQ(controller->GetCurrentMeasurement()->flowLpm, 12.5F) << "the cache is unchanged";
        link->Deliver("{}");
        // BAUD belongs to the protocol, but its reply is dealt with while the serial port is being
        // set up. Arriving at the controller it counts as unknown, which is logged and is no
        // communication error.
        link->Deliver(R"({"COMMAND":"BAUD"})");
        EXPECT_TRUE(log.Contains("Json does not contain a command"));
        EXPECT_TRUE(log.Contains("Command unknown"));
        EXPECT_TRUE(errors.empty());

        // The first text is valid JSON but an array, the second is no JSON. Both fall under the
        // same log reason, so one line is logged, while the serial round still reports two errors,
        // one per message.
        link->Deliver("[1,2]");
        link->Deliver("no json");
        EXPECT_EQ(log.Count("Json is not an object"), 1);
        const std::vector<kesto::ErrorCode> expected =
            serial ? std::vector<kesto::ErrorCode>(2, AnemometerController::kCommunicationFailed)
                   : std::vector<kesto::ErrorCode>{};
        EXPECT_EQ(errors, expected) << (serial ? "serial" : "other");
        // The vector lives in the fixture; without this the second round would compare against
        // leftovers of the first.
        errors.clear();
    }
}

// Covers the two ways a link goes away: another one takes its place, or its owner lets go of it.
TEST_F(AnemometerControllerTest, ReplacedLinksAreNotHeardAndADroppedLinkEmptiesTheGetters)
{
    auto first = std::make_shared<ScriptedLink>();
    controller->SetCommunication(first);
    auto second = std::make_shared<ScriptedLink>();
    controller->SetCommunication(second);
    first->Deliver(R"({"COMMAND":"CUME","FLOWLPM":66})");
    EXPECT_FALSE(controller->IsInitialized()) << "a replaced link does not complete the exchange";
    second->Deliver(R"({"COMMAND":"SELI","LINK":false})");
    EXPECT_EQ(second->sent.back(), commands.GetDeviceInfoRequest()) << "LINK false still leads on";
    // The test holds the last owning pointer. The controller must not keep a link alive itself,
    // and it notices the loss without being told.
    second.reset();
    EXPECT_FALSE(controller->IsConnected());
    EXPECT_FALSE(controller->GetCurrentMeasurement());
    EXPECT_FALSE(controller->GetDeviceInfo());
}

// A user table by session. A session that is not in types has neither a type nor a unique name,
// and so stands for an unknown user.
class FakeUsers : public user::IUserManager {
public:
    std::string GetSiteId() override { return ""; }
    std::optional<kesto::UserName> GetFullName(user::SessionId) override { return std::nullopt; }
    std::optional<kesto::UserType> GetUserType(user::SessionId session) override
    {
        const auto found = types.find(session);
        return found == types.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> GetUniqueName(user::SessionId session) override
    {
        // The name is built from the session number, for example session 2 gives "user2", which is
        // the name the audit entries are compared with.
        return types.count(session) != 0 ? std::optional("user" + std::to_string(session)) : std::nullopt;
    }
    std::optional<std::string> GetCompanyTag(user::SessionId) override { return std::nullopt; }
    bool IsUserOfType(user::SessionId session, const kesto::UserType& type) override
    {
        // An empty optional never equals a value, so an unknown session is of no type.
        return GetUserType(session) == type;
    }
    kesto::ErrorCode JoinExistingSiteWithLocalUserList(user::SessionId, std::shared_ptr<kesto::IJsonFile>) override
    {
        return kesto::kNoError;
    }
    kesto::ErrorCode RestoreLocalUserList(user::SessionId, std::shared_ptr<kesto::IJsonFile>) override
    {
        return kesto::kNoError;
    }

    std::map<user::SessionId, kesto::UserType> types;
};

// Sets up the refusals so that a different condition fails each time, then meets all conditions at
// once. The order of the calls matters, since the recorded calibration and the serial link carry
// over from one attempt to the next.
TEST_F(AnemometerControllerTest, WebSocketLinkOnlyForAnEntitledUserDuringTheirWebCalibration)
{
    auto users = std::make_shared<FakeUsers>();
    users->types = {{1, kesto::UserType::kOperator},
                    {2, kesto::UserType::kServiceEngineer},
                    {3, kesto::UserType::kSysAdmin}};
    controller->SetUserManager(users);
    auto own = std::make_shared<ScriptedLink>();
    controller->SetCommunication(own, true);
    auto web = std::make_shared<ScriptedLink>();

    // Session 1 owns the calibration here, so ownership cannot be the ground for refusal. The
    // serial link is alive as well, but the audit entry names the user, which shows that the
    // user's right is checked before the link.
    controller->RecordWebCalibration(1);
    EXPECT_FALSE(controller->SetWebSocketCommunication(web, 1, "192.0.2.7:5000")) << "operator";
    // Moves the calibration from session 1 to session 2. Session 3 then fails on ownership, and
    // session 2 itself fails only because the serial link still exists.
    controller->RecordWebCalibration(2);
    EXPECT_FALSE(controller->SetWebSocketCommunication(web, 3, "192.0.2.7:5000")) << "not their calibration";
    EXPECT_FALSE(controller->SetWebSocketCommunication(web, 2, "192.0.2.7:5000")) << "serial link alive";
    // Removes the calibration and the serial link together, which leaves the missing calibration
    // as the ground for the fourth refusal.
    controller->ClearWebCalibration();
    own.reset();
    EXPECT_FALSE(controller->SetWebSocketCommunication(web, 2, "192.0.2.7:5000")) << "outside a web calibration";
    EXPECT_TRUE(web->sent.empty()) << "no refused link was used";
    // One entry for each of the four refused attempts.
    EXPECT_EQ(audit->Entries().size(), 4U);
    EXPECT_EQ(audit->Entries()[0].message, "Anemometer web link refused");
    EXPECT_EQ(audit->Entries()[0].parameter, "user user1, peer 192.0.2.7:5000: user may not calibrate");

    audit->Clear();
    controller->RecordWebCalibration(2);
    EXPECT_TRUE(controller->SetWebSocketCommunication(web, 2, "192.0.2.9:4711"));
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].category, report::IAudittrailWriter::kCategoryCalibration);
    EXPECT_EQ(audit->Entries()[0].message, "Anemometer web link taken");
    EXPECT_EQ(audit->Entries()[0].parameter, "user user2, peer 192.0.2.9:4711");
    // Exactly one request: the exchange goes on only when a reply comes, and this link has no
    // script.
    EXPECT_EQ(web->sent, std::vector<std::string>{commands.GetLinkRequest()}) << "initialisation starts";
}

TEST_F(AnemometerControllerTest, RefusedWebSocketLinkLeavesTheCurrentLink)
{
    auto users = std::make_shared<FakeUsers>();
    users->types = {{1, kesto::UserType::kOperator}};
    controller->SetUserManager(users);
    auto current = std::make_shared<ScriptedLink>();
    controller->SetCommunication(current);
    current->Deliver(R"({"COMMAND":"CUME","FLOWLPM":5})");
    auto web = std::make_shared<ScriptedLink>();
    // The operator's session gets the calibration so that the refusal comes from the user type, as
    // in the test above.
    controller->RecordWebCalibration(1);
    EXPECT_FALSE(controller->SetWebSocketCommunication(web, 1, "peer"));
    EXPECT_EQ(controller->GetCurrentMeasurement()->flowLpm, 5.0F);
    // The latest measurement request went to the old link, so it is still the one in use after the
    // refusal.
    EXPECT_EQ(current->sent.back(), commands.GetCurrentMeasurementRequest());
}

// The simulator's replies as a fake anemometer on a pty answers them.
void AnswerLikeTheSimulator(testing::FakeAnemometer& fake, float flow, std::shared_ptr<kesto::IMainloop> loop)
{
    // Only lives in this function: its reply texts are copied into the fake's table. The noise is
    // drawn once by SetValues, so the fake returns the same measurement however often it is asked.
    AnemometerSimulator simulator(loop, std::make_shared<PellanCommands>());
    simulator.SetValues(20.0F, 1000.0F, 40.0F, flow);
    std::string reply;
    simulator.SetMessageReceivedCallback([&reply](std::string text) { reply = text; });
    for (const auto& request : {commands.GetLinkRequest(), commands.GetDeviceInfoRequest(),
                                commands.GetCurrentMeasurementRequest(), commands.GetEventsListRequest()}) {
        // A failed assertion leaves this helper only; the calling test goes on with an incomplete
        // table.
        ASSERT_TRUE(simulator.SendMessage(request));
        // The simulator answers through a main-loop task. Without this turn, reply would still be
        // empty or hold the answer to the previous request.
        RunUntilIdle();
        fake.SetReply(request, reply);
    }
    // Written by hand because the simulator refuses a baud rate request; see
    // RepliesAndReproducibleNoise.
    fake.SetReply(PellanCommands::GetBaudrateRequest(230400),
                  "{\"COMMAND\":\"BAUD\",\"SETTER\":true,\"BAUDRATE\":230400}\r\n");
}

// Runs the real serial path: plug events go through devices to manager, whose port opens the slave
// side of the fake's pseudo-terminal. Tests can also call manager->Connect() directly and skip the
// event.
class SerialLinkTest : public AnemometerControllerTest {
protected:
    SerialLinkTest()
    {
        config->GetJson()["SimpleHeadController"]["FlowCalibration"]["AnemometerDevicePath"] = fake.SlavePath();
        manager->SetErrorCallback([this](kesto::ErrorCode code) { errors.push_back(code); });
        devices->AnemometerConnectionChanged.Connect(
            [this](bool plugged) { manager->OnAnemometerConnectionChanged(plugged); });
    }
    // Joins the fake's thread while the manager and its port still exist. It also covers a test
    // that leaves early on a failed assertion, and a second Stop() does no harm since the thread
    // is joined only if joinable.
    ~SerialLinkTest() override { fake.Stop(); }

    // Flattens each entry to "category message [parameter]" for comparison in one go, for example
    // "2 -74426 [Could not read from anemometer]". The brackets are left out when an entry has no
    // parameter.
    std::vector<std::string> AuditTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& entry : audit->Entries()) {
            texts.push_back(std::to_string(entry.category) + " " + entry.message +
                            (entry.hasParameter ? " [" + entry.parameter + "]" : ""));
        }
        return texts;
    }

    // Declared ahead of manager, whose initialiser needs the slave path, which the fake creates in
    // its constructor.
    testing::FakeAnemometer fake;
    std::shared_ptr<kesto::JsonFile> config = std::make_shared<kesto::JsonFile>(nullptr);
    std::shared_ptr<DeviceManager> devices = std::make_shared<DeviceManager>(
        nullptr, audit, nullptr, std::make_shared<settings::Configurations>(config), nullptr, mainloop);
    std::shared_ptr<AnemometerManager> manager = std::make_shared<AnemometerManager>(
        std::make_shared<AnemometerUart>(fake.SlavePath()), audit, controller);
};

TEST_F(SerialLinkTest, PlugSwitchesTo230400InitialisesAndUnplugCloses)
{
    const float flow = 42.25F;
    // The table has to be filled before the plug event: the fake writes nothing for a request it
    // does not find, and the link would run into its time-out.
    AnswerLikeTheSimulator(fake, flow, mainloop);
    fake.Start();
    devices->HandleEvent("add", fake.SlavePath(), "tty", "");
    // Both conditions are needed, as having a link does not yet mean that the controller's
    // exchange over it has finished.
    ASSERT_TRUE(RunUntil([this] { return manager->HasLink() && initCompleted > 0; }, 20s));

    const auto requests = fake.Requests();
    // One baud rate request and the four of the initialisation; more are allowed. The assertion
    // also guards the index accesses below.
    ASSERT_GE(requests.size(), 5U);
    EXPECT_EQ(requests[0].text, PellanCommands::GetBaudrateRequest(230400));
    // The fake reads the port's speed as each request arrives. The switch is thus proved to lie
    // between the first request, sent at 1200, and the second, sent at 230400.
    EXPECT_EQ(requests[0].slaveSpeed, static_cast<speed_t>(B1200));
    EXPECT_EQ(requests[1].text, commands.GetLinkRequest());
    EXPECT_EQ(requests[1].slaveSpeed, static_cast<speed_t>(B230400));
    EXPECT_EQ(AuditTexts(), std::vector<std::string>{"7 Anenometer initialized"});
    // Lets tasks still waiting in the loop run, so that a repeated completion would be counted
    // before the check.
    RunUntilIdle();
    EXPECT_EQ(initCompleted, 1);
    EXPECT_TRUE(errors.empty());

    // A fresh simulator with the same inputs draws the same noise, so it yields the expected flow,
    // which is not the plain 42.25. The tolerance covers the rounding to six decimals in the reply
    // text.
    AnemometerSimulator reference(mainloop, std::make_shared<PellanCommands>());
    reference.SetValues(20.0F, 1000.0F, 40.0F, flow);
    const auto measurement = controller->GetCurrentMeasurement();
    ASSERT_TRUE(measurement);
    EXPECT_NEAR(measurement->flowLpm, reference.GetFlow(), 1e-5);
    ASSERT_TRUE(controller->GetDeviceInfo());
    EXPECT_EQ(controller->GetDeviceInfo()->pcbSerial, "5022");

    // Created only now, so that the close message can come from the unplugging alone.
    LogCapture log;
    devices->HandleEvent("remove", fake.SlavePath(), "tty", "");
    ASSERT_TRUE(RunUntil([this] { return !manager->HasLink(); }));
    EXPECT_TRUE(log.Contains("Close connection"));
    EXPECT_FALSE(controller->GetCurrentMeasurement());
    EXPECT_FALSE(controller->GetDeviceInfo());
}

TEST_F(SerialLinkTest, SilentAnemometerGivesTimeoutThenConfigurationFailureAndNoLink)
{
    fake.SetMode(testing::FakeAnemometer::Mode::Silent);
    fake.Start();
    manager->Connect();
    EXPECT_TRUE(manager->IsStarting());
    // There will be no link to wait for, so the end of the start phase is the condition. The
    // failures are expected in this order: first the missing reply, then the baud rate setting
    // that depended on it.
    ASSERT_TRUE(RunUntil([this] { return !manager->IsStarting(); }, 20s));
    EXPECT_FALSE(manager->HasLink());
    EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{AnemometerSerialCommunication::kResponseTimedOut,
                                                     AnemometerSerialCommunication::kUnableToConfigure}));
    EXPECT_EQ(AuditTexts(), (std::vector<std::string>{"2 -74426 [Could not read from anemometer]",
                                                      "2 -74239 [Could not set baudrate on anemometer]"}));
}

TEST_F(SerialLinkTest, ReplyThatNeverEndsIsCutOffByTheDeadline)
{
    // A byte arrives every 50 ms, so the pause between bytes never grows long enough to end the
    // read. Only a limit on the whole reply helps; at 3 s it stops after roughly 60 bytes.
    fake.SetMode(testing::FakeAnemometer::Mode::Trickle);
    fake.Start();
    const auto start = std::chrono::steady_clock::now();
    manager->Connect();
    ASSERT_TRUE(RunUntil([this] { return !manager->IsStarting(); }, 20s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(manager->HasLink());
    // Stops here if nothing was reported, because front() on an empty vector is undefined.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), AnemometerSerialCommunication::kResponseTimedOut);
    // The deadline is 3 s.
    EXPECT_LT(took, 10s);
}

// A device that sends without end is read no further than the reply cap, in
// a piece at most past it: not up to the deadline.
TEST_F(SerialLinkTest, FloodingDeviceIsReadOnlyUpToTheReplyCap)
{
    fake.SetMode(testing::FakeAnemometer::Mode::Flood);
    fake.Start();
    LogCapture log;
    manager->Connect();
    ASSERT_TRUE(RunUntil([this] { return !manager->IsStarting(); }, 20s));
    // Ends the flood before the results are looked at; the fake would otherwise write until the
    // fixture is destroyed.
    fake.Stop();
    EXPECT_FALSE(manager->HasLink());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), AnemometerSerialCommunication::kResponseTimedOut);
    const std::string marker = "reply incomplete after ";
    std::size_t replies = 0;
    for (const auto& entry : log.Entries()) {
        const auto at = entry.message.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        ++replies;
        // The byte count follows the marker directly, and stoul stops at the first character that
        // is not a digit.
        const std::size_t bytes = std::stoul(entry.message.substr(at + marker.size()));
        // Reading ends once the reply is longer than the cap. Before the last piece it was at most
        // at the cap, so a piece of up to 254 bytes sets the upper bound.
        EXPECT_GT(bytes, AnemometerSerialCommunication::kMaxReplySize);
        EXPECT_LE(bytes, AnemometerSerialCommunication::kMaxReplySize + 254);
    }
    // Without this, a changed log wording would let the loop above match nothing and the test pass
    // unchecked.
    EXPECT_GE(replies, 1U);
}

// Times the thread was taken off its processor by the scheduler.
long Preemptions()
{
    // Counts involuntary switches of the calling thread only, so the fake's thread does not
    // disturb it. The number runs from the thread's start, which makes only differences useful. A
    // blocking read is a voluntary switch and does not raise it.
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

// The longest turn of the main loop while it runs until done() holds, the
// calls of act included. A turn during which the scheduler took the thread
// away on a busy machine says nothing about the code and is not counted; a
// turn that waits on a port gives the processor away itself and is.
template <class Act, class Done>
std::chrono::steady_clock::duration LongestTurn(Act act, Done done)
{
    using Clock = std::chrono::steady_clock;
    // Stays 0 if each turn was interrupted by the scheduler, so a small result is a bound only on
    // the turns that counted.
    std::chrono::steady_clock::duration longest{0};
    const auto measure = [&longest](const auto& turn) {
        // Taken before the clock starts, so a switch anywhere in the timed stretch is seen.
        const long preempted = Preemptions();
        const auto start = Clock::now();
        turn();
        const auto took = Clock::now() - start;
        if (Preemptions() == preempted) {
            longest = std::max(longest, took);
        }
    };
    // The call that sets things off is timed as well, since it could block before the loop is
    // turned at all.
    measure(act);
    // When the 30 s run out the function returns normally, so callers must check for themselves
    // that the awaited result came.
    const auto end = Clock::now() + 30s;
    while (!done() && Clock::now() < end) {
        // FALSE makes the iteration return at once when nothing is ready. Idle waiting is
        // therefore not mistaken for a long turn, and the sleep stays outside the measurement for
        // the same reason.
        measure([] { g_main_context_iteration(nullptr, FALSE); });
        std::this_thread::sleep_for(1ms);
    }
    return longest;
}

// Neither a silent anemometer nor one that trickles bytes without a line end
// holds the main loop, at start-up or in an exchange: every turn stays short,
// and the time-out is reported as for a blocking port.
TEST_F(SerialLinkTest, SilentOrTricklingAnemometerNeverHoldsTheMainLoop)
{
    AnswerLikeTheSimulator(fake, 10.0F, mainloop);
    fake.SetMode(testing::FakeAnemometer::Mode::Silent);
    fake.Start();
    // A read on the loop would hold it for a pause of the port at least (a
    // second); a plain turn on a busy machine, with time stolen from its
    // processor by the host, still took 52 ms.
    constexpr auto kHeld = AnemometerSerialCommunication::kReadPause / 2;
    const auto startUp = LongestTurn([this] { manager->Connect(); }, [this] { return !manager->IsStarting(); });
    EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{AnemometerSerialCommunication::kResponseTimedOut,
                                                     AnemometerSerialCommunication::kUnableToConfigure}));
    EXPECT_LT(startUp, kHeld);

    // The fake returns from a silent request straight away, so its mode can be changed while it
    // runs and the next Connect() is answered.
    fake.SetMode(testing::FakeAnemometer::Mode::Answer);
    manager->Connect();
    ASSERT_TRUE(RunUntil([this] { return initCompleted > 0; }, 20s));
    // Trickle must come last. Once the fake has begun to trickle, its thread stays in that loop
    // until Stop() and no longer looks at the mode.
    for (const auto mode : {testing::FakeAnemometer::Mode::Silent, testing::FakeAnemometer::Mode::Trickle}) {
        // The end condition below is a non-empty vector; old entries would end the wait before the
        // exchange had failed.
        errors.clear();
        fake.SetMode(mode);
        // Called for its side effect: besides returning the cached value it sends a new request,
        // and that request is the one that times out.
        const auto longest = LongestTurn([this] { controller->GetCurrentMeasurement(); },
                                         [this] { return !errors.empty(); });
        EXPECT_EQ(errors, std::vector<kesto::ErrorCode>{AnemometerSerialCommunication::kResponseTimedOut})
            << static_cast<int>(mode);
        EXPECT_LT(longest, kHeld) << static_cast<int>(mode);
        RecordProperty(mode == testing::FakeAnemometer::Mode::Silent ? "SilentLongestTurnMicroseconds"
                                                                     : "TrickleLongestTurnMicroseconds",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
    }
    EXPECT_TRUE(manager->HasLink()) << "a failed exchange keeps the link";
}

// A port that takes everything but the final speed.
class RefusingUart : public kesto::IUart {
public:
    bool Open() override { return open = true; }
    bool IsOpen() override { return open; }
    bool Close() override { return !(open = false); }
    // Returns a complete baud rate reply on each read, line end included. The exchange with the
    // device thus succeeds and only the port's own change of speed is left to fail.
    std::optional<std::vector<uint8_t>> Read(size_t) const override
    {
        const std::string reply = "{\"COMMAND\":\"BAUD\"}\r\n";
        return std::vector<uint8_t>(reply.begin(), reply.end());
    }
    bool Write(const std::vector<uint8_t>&) override { return true; }
    int GetFileDescriptor() override { return -1; }
    bool Exists() override { return true; }
    // The speeds used before the final one are accepted, so the failure falls on the last step of
    // the start.
    bool SetBaudrate(kesto::UartBaudrate rate) override { return rate != kesto::UartBaudrate::Baud230400; }
    bool SetTimeout(kesto::Duration) override { return true; }
    bool SetParityBit(kesto::UartParityBit) override { return true; }
    std::optional<kesto::UartBaudrate> GetBaudrate() override { return std::nullopt; }
    std::optional<kesto::UartParityBit> GetParityBit() override { return std::nullopt; }
    bool open = false;
};

TEST_F(AnemometerControllerTest, PortRefusing230400IsNoLinkAndNoInitializedEntry)
{
    std::vector<kesto::ErrorCode> codes;
    AnemometerSerialCommunication link(std::make_shared<RefusingUart>(), audit,
                                       [&codes](kesto::ErrorCode code) { codes.push_back(code); });
    // Empty means that the callback has not run yet, which a plain bool could not tell from a
    // start that ended with false.
    std::optional<bool> started;
    link.Start([&started](bool initialized) { started = initialized; });
    ASSERT_TRUE(RunUntil([&started] { return started.has_value(); }, 20s));
    EXPECT_FALSE(*started);
    EXPECT_FALSE(link.IsInitialized());
    // No time-out code here, unlike with a silent device, because the reply did arrive.
    EXPECT_EQ(codes, std::vector<kesto::ErrorCode>{AnemometerSerialCommunication::kUnableToConfigure});
    // The single entry is the failure itself, so no entry about a successful initialisation was
    // written.
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].parameter, "Could not set baud rate on korvan");
    LogCapture log;
    EXPECT_FALSE(link.SendMessage(commands.GetLinkRequest()));
    EXPECT_TRUE(log.Contains("Tried to send message to uninitialized anemometer"));
}

TEST(AnemometerSimulator, RepliesAndReproducibleNoise)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    AnemometerSimulator first(loop, std::make_shared<PellanCommands>());
    AnemometerSimulator second(loop, std::make_shared<PellanCommands>());
    // Repeated so that the two noise sequences have to agree over successive draws, not just on
    // the first.
    for (int i = 0; i < 3; ++i) {
        first.SetValues(20.0F, 1000.0F, 40.0F, 100.0F);
        second.SetValues(20.0F, 1000.0F, 40.0F, 100.0F);
        EXPECT_EQ(first.GetFlow(), second.GetFlow());
        EXPECT_EQ(first.GetPressure(), second.GetPressure());
    }
    EXPECT_NE(first.GetFlow(), 100.0F);

    std::vector<std::string> replies;
    first.SetMessageReceivedCallback([&replies](std::string text) { replies.push_back(text); });
    // With a flow of 0 the reply must carry an exact 0.000000, so noise may not show up as flow
    // when the air stands still.
    first.SetValues(20.0F, 1000.0F, 40.0F, 0.0F);
    EXPECT_TRUE(first.SendMessage(commands.GetCurrentMeasurementRequest()));
    EXPECT_TRUE(first.SendMessage(commands.GetResetEventsListRequest()));
    // There is no port speed to change in a simulator. The refusal also means no reply, hence two
    // replies and not three below.
    EXPECT_FALSE(first.SendMessage(PellanCommands::GetBaudrateRequest(230400)));
    EXPECT_TRUE(replies.empty()) << "replies come later, on the main loop";
    RunUntilIdle();
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_NE(replies[0].find("\"FLOWLPM\":0.000000}\r\n"), std::string::npos) << replies[0];
    // The request had SETTER true, but the answer comes with SETTER false and an empty list.
    EXPECT_EQ(replies[1], "{\"COMMAND\":\"DLOG\",\"SETTER\":false,\"EventsList\":[]}\r\n");
}

TEST_F(AnemometerControllerTest, SimulatedAnemometerInitialisesAfterFourRepliesAndDisablingEmptiesTheGetters)
{
    auto head = std::make_shared<gas::SimpleHeadCommandsSim>(mainloop, nullptr, nullptr, nullptr);
    // Pressure comes first here and in OnSimulatedMeasurement, while SetValues of the anemometer
    // simulator takes temperature first; swapped floats would compile without complaint.
    head->SetAmbientConditions(1000.0F, 20.0F, 40.0F);
    SimulatorManager simulation;
    // Enabling before Initialize has supplied a head must have no effect, and it has to be
    // repeated afterwards.
    simulation.EnableAnemometerSimulator();
    EXPECT_FALSE(simulation.GetAnemometerSimulator()) << "no simulated head";

    simulation.Initialize(mainloop, controller, head);
    simulation.EnableAnemometerSimulator();
    EXPECT_FALSE(controller->GetDeviceInfo()) << "nothing delivered yet";
    // The whole exchange runs in this one call: each reply is a loop task that sends the next
    // request, until the loop has nothing left.
    RunUntilIdle();
    EXPECT_EQ(initCompleted, 1);
    const auto info = controller->GetDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hwVersion, 1);
    EXPECT_EQ(info->fwVersion, 1.0);
    EXPECT_EQ(info->pcbSerial, "5022");
    EXPECT_EQ(info->calibInterval, 365);
    EXPECT_EQ(info->calibDateTime, "2030-07-14T19:43:37 +0100");
    EXPECT_EQ(info->runtime, 50);
    EXPECT_FLOAT_EQ(info->impdampLimit, 0.0025F);
    EXPECT_EQ(controller->GetCurrentMeasurement()->flowLpm, 0.0F);

    // The simulated blower's values reach the anemometer.
    simulation.OnSimulatedMeasurement(1000.0F, 20.0F, 40.0F, 100.0F);
    // The wide tolerance leaves room for the simulator's noise; the check is that the 100 arrives,
    // not its exact value.
    EXPECT_NEAR(simulation.GetAnemometerSimulator()->GetFlow(), 100.0F, 10.0F);

    // Drops the simulated link, after which the getters must be empty just as after unplugging a
    // real device.
    simulation.DisableAnemometerSimulator();
    EXPECT_FALSE(controller->GetCurrentMeasurement());
    EXPECT_FALSE(controller->GetDeviceInfo());
    simulation.Initialize(nullptr, {}, nullptr);
}

}  // namespace
}  // namespace korvan
