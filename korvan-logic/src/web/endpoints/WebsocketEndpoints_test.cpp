// The anemometer's WebSocket on the real server with a Python client acting
// as the browser that relays the anemometer, and the anemometer routes.
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <sqlite3.h>

#include "korvan-logic/user/LocalUserStore.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// Plays the anemometer through the socket and checks what the server answers.
// Prints one line per check and exits non-zero at the first failure.
constexpr const char* kClient = R"PY(
import json, sys, time, urllib.request, urllib.error
import websocket

PORT, TOKEN, SCENARIO = int(sys.argv[1]), sys.argv[2], sys.argv[3]
URL = f"ws://127.0.0.1:{PORT}/anemometer/ws"
REPLIES = {
    "SELI": {"COMMAND": "SELI", "SETTER": False, "LINK": True},
    "DINF": {"COMMAND": "DINF", "SETTER": False, "HWVERSION": 3, "FWVERSION": 2.5, "PCBVERSION": 4,
             "REGSERIAL": 4711, "PCBSERIAL": "P-9", "CALIBINTERVAL": 365,
             "MANIFACDATE": "2020-01-02T03:04:05 +01:00", "REGDATETIME": "2020-01-03T03:04:05 +01:00",
             "CALIBDATETIME": "2026-01-04T03:04:05 +01:00", "RUNTIME": 77, "IMPDAMP_LIMIT": 0.25},
    "DLOG": {"COMMAND": "DLOG", "SETTER": False, "EventsList": []},
    "CUME": {"COMMAND": "CUME", "SETTER": False, "ROTTIME": 0.0, "ROTTIMEAVERAGED": 0.0, "STDDEVLMIN": 0.0,
             "PRESSURE": 1013.0, "TEMPERATURE": [21.0, 23.0], "FLOWLPM": 99.5},
}


def check(what, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + what + ("" if condition else f" ({detail})"), flush=True)
    if not condition:
        sys.exit(1)


def get(path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}{path}", timeout=30) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def refused(**options):
    try:
        websocket.create_connection(URL, timeout=30, **options).close()
    except websocket.WebSocketBadStatusException as error:
        return error.status_code
    return 101


def answer(ws, expected):
    request = json.loads(ws.recv())
    check(f"the instrument asks {expected}", request["COMMAND"] == expected, request)
    ws.send(json.dumps(REPLIES[expected]) + "\r\n")


def connected():
    return json.loads(get("/anemometer/is-connected")[1])["connected"]


def until_disconnected():
    for _ in range(300):
        if not connected():
            return True
        time.sleep(0.1)
    return False


def open_link():
    ws = websocket.create_connection(URL, timeout=30, subprotocols=["anemometer", TOKEN])
    check("the socket opens with the subprotocol echoed", ws.getsubprotocol() == "anemometer", ws.getsubprotocol())
    for command in ("SELI", "DINF", "DLOG", "CUME"):
        answer(ws, command)
    return ws


if SCENARIO == "refusals":
    check("no token: refused", refused(subprotocols=["anemometer"]) == 401)
    check("a random token: refused", refused(subprotocols=["anemometer", "0123456789abcdef0123456789abcdef"]) in (400, 401))
    check("a foreign page: refused",
          refused(subprotocols=["anemometer", TOKEN], origin="http://evil.example") == 403)
    check("outside a calibration: refused", refused(subprotocols=["anemometer", TOKEN]) == 403)
    check("the anemometer is not connected", not connected())
    sys.exit(0)

if SCENARIO == "refused-trail":
    ws = websocket.create_connection(URL, timeout=30, subprotocols=["anemometer", TOKEN])
    try:
        frame = ws.recv_frame()
        closed = frame.opcode == websocket.ABNF.OPCODE_CLOSE
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        frame, closed = None, True
    check("a link whose row the trail refuses is closed before the instrument asks anything", closed, frame)
    check("the anemometer is not connected", not connected())
    sys.exit(0)

if SCENARIO == "held":
    # The link stays open until the instrument closes it.
    ws = open_link()
    closed = False
    try:
        while True:
            frame = ws.recv_frame()
            if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
                closed = True
                ws.close()
                break
            if frame.opcode == websocket.ABNF.OPCODE_TEXT:
                request = json.loads(frame.data)
                ws.send(json.dumps(REPLIES[request["COMMAND"]]) + "\r\n")
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        closed = True
    except websocket.WebSocketTimeoutException:
        pass
    check("the instrument closes the socket", closed)
    check("is-connected is false", until_disconnected())
    sys.exit(0)

ws = open_link()
status, text = get("/anemometer/device-info")
info = json.loads(text, object_pairs_hook=list)
check("device-info answers its 11 keys in order", status == 200 and [k for k, _ in info] ==
      ["hw_version", "fw_version", "pcb_version", "reg_serial", "pcb_serial", "calib_interval", "manifac_date",
       "reg_date", "calib_date", "runtime", "impdamp_limit"], text)
check("device-info carries the device's values", dict(info)["reg_serial"] == 4711 and dict(info)["pcb_serial"] == "P-9"
      and dict(info)["fw_version"] == 2.5 and dict(info)["calib_date"] == "2026-01-04T03:04:05 +01:00", text)
check("a second socket is refused while one is open", refused(subprotocols=["anemometer", TOKEN]) == 409)
check("is-connected while the link is open", connected())
answer(ws, "SELI")

# One reply in three fragments: decoded once, as a whole.
text = json.dumps(dict(REPLIES["CUME"], FLOWLPM=42.5)) + "\r\n"
third = len(text) // 3
ws.send_frame(websocket.ABNF.create_frame(text[:third], websocket.ABNF.OPCODE_TEXT, 0))
ws.send_frame(websocket.ABNF.create_frame(text[third:2 * third], websocket.ABNF.OPCODE_CONT, 0))
ws.send_frame(websocket.ABNF.create_frame(text[2 * third:], websocket.ABNF.OPCODE_CONT, 1))
ping = ws.ping("are you there")
frame = ws.recv_frame()
check("a ping is answered with its payload", frame.opcode == websocket.ABNF.OPCODE_PONG and frame.data == b"are you there",
      frame)

# A message of 1 MiB ends the link.
try:
    ws.send("x" * (1 << 20))
    frame = ws.recv_frame()
    closed = frame.opcode == websocket.ABNF.OPCODE_CLOSE and int.from_bytes(frame.data[:2], "big") == 1009
except (websocket.WebSocketConnectionClosedException, ConnectionError):
    closed = True
check("a message of 1 MiB closes the socket", closed)
check("after it closed, is-connected is false", until_disconnected())

# A new socket is the link again; closing it ends the link.
ws = open_link()
check("a new socket is the link", connected())
answer(ws, "SELI")
ws.close()
check("after a normal close, is-connected is false", until_disconnected())
)PY";

// Holds what the socket tests share: a user with a logged-in session, and the Python client run as
// a separate process against the server's real port. The client's checks decide its exit status,
// its printed lines become the failure message, and the tests then look at the anemometer and the
// audit trail from inside the process.
class WebsocketRoutesTest : public RoutesTest {
protected:
    WebsocketRoutesTest()
    {
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        controller->ChangeToDomainMenuScreen();
        Run();
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before a test starts Python on it.
        std::ofstream(dir_ / "client.py") << kClient;
    }

    // The user's session id and token.
    std::pair<user::SessionId, std::string> Engineer(const std::string& name, kesto::UserType type)
    {
        // EXPECT and not ASSERT, since ASSERT needs a function that returns void. After a failure
        // the steps go on, and the caller gets whatever session and token came of them. The user
        // type is the caller's choice, so this also makes user administrators.
        EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        user::SessionId session = 0;
        EXPECT_EQ(userManager->OpenLoginSession(&session, name), 0);
        EXPECT_EQ(userManager->LogIn(session, "secret-" + name), 0);
        // A session without a token yields an empty string here, so the helper returns normally
        // and the test fails on its own checks.
        return {session, userManager->GetSessionToken(session).value_or("")};
    }

    // Runs the client to its end while the main loop serves the server's works.
    std::pair<int, std::string> Client(const std::string& token, const std::string& scenario)
    {
        // The script reads port, token and scenario by position, and the shell splits the words,
        // so the token must be neither empty nor contain blanks. Standard error joins the pipe,
        // which puts a Python traceback into the text the test prints.
        const std::string command = "/usr/bin/python3 " + (dir_ / "client.py") + " " +
                                    std::to_string(server_->GetPort()) + " " + token + " " + scenario + " 2>&1";
        // Reading the pipe blocks until the client ends, and the client in turn waits for answers
        // that need the main loop. The read therefore has its own thread, while this one keeps the
        // loop turning; doing both here would leave each side waiting for the other.
        auto run = std::async(std::launch::async, [command] {
            std::string output;
            FILE* pipe = popen(command.c_str(), "r");
            if (pipe == nullptr) {
                // No process was started: -1 fails the caller's comparison with 0.
                return std::make_pair(-1, output);
            }
            char buffer[512];
            // A line longer than 511 characters arrives in pieces, which appending joins again.
            // The loop ends when the client's side of the pipe is closed.
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
                output += buffer;
            }
            // pclose waits for the process and returns its wait status, not the bare exit code: a
            // failed check, exit code 1, shows up as 256 on Linux. Only 0 means that the client
            // ran through all its checks.
            return std::make_pair(pclose(pipe), output);
        });
        return AwaitWithLoop(run);
    }
};

// Follows a whole link: opened, a rival socket refused, a fragmented reply, a ping, an oversized
// message that ends it, then a second socket that takes over and closes normally.
TEST_F(WebsocketRoutesTest, ABrowserRelaysTheAnemometerOfItsCalibrationThroughOneSocket)
{
    const auto [session, token] = Engineer("sam", kesto::UserType::kServiceEngineer);
    // What starting a flow calibration from this session records.
    anemometer_->RecordWebCalibration(session);

    // No branch of the script is named "session": the word passes the three scenario tests, and
    // the code after them runs.
    const auto [status, output] = Client(token, "session");
    EXPECT_EQ(status, 0) << output;
    // Two sockets of four initialising replies, two link checks, and the
    // fragmented measurement decoded once.
    EXPECT_EQ(anemometer_->GetDecodedReplyCount(), 11U) << output;
    // The client sent a flow of 42.5 on the first socket and leaves only after is-connected has
    // turned false, so this shows that no measurement outlives its link.
    EXPECT_FALSE(anemometer_->GetCurrentMeasurement());
    std::size_t taken = 0;
    std::vector<report::IReportStore::Entry> entries;
    ASSERT_TRUE(store_->GetEntries(entries, true, 100, 0));
    for (const auto& entry : entries) {
        // Counts the rows of accepted links only. The client's third attempt, made while the first
        // socket was open, got its 409 before a listener existed, so it adds nothing to the two.
        taken += entry.message == "Anemometer web link taken" ? 1 : 0;
    }
    EXPECT_EQ(taken, 2U);
}

// The browser's link steers a calibration from the network: taken only once
// its row is on the medium.
TEST_F(WebsocketRoutesTest, ALinkWhoseRowTheTrailRefusesIsClosedUntaken)
{
    const auto [session, token] = Engineer("sam", kesto::UserType::kServiceEngineer);
    // User, login and calibration are in place before the commit hook goes in. Without the
    // recorded calibration the route would answer 403 before the handshake, and the trail's
    // refusal would never be reached.
    anemometer_->RecordWebCalibration(session);
    // Every commit of the trail is turned into a rollback, as a medium that
    // refuses writes has it.
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), [](void*) { return 1; }, nullptr);
    // The client gets its handshake here, because the link is taken only in the opened callback,
    // after the 101 went out. When taking it fails, closing the socket is the one answer left, and
    // the client accepts a close frame or a dropped connection.
    const auto [status, output] = Client(token, "refused-trail");
    // A null hook removes the refusing one, so later commits on this connection go through again.
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), nullptr, nullptr);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(anemometer_->GetDecodedReplyCount(), 0U) << output;
}

// A socket opened by a login that ends while it is held (its user blocked)
// relays nothing more: the instrument closes it.
TEST_F(WebsocketRoutesTest, TheSocketOfALoginThatEndsIsClosed)
{
    const auto [session, token] = Engineer("sam", kesto::UserType::kServiceEngineer);
    anemometer_->RecordWebCalibration(session);
    // The Client helper returns only once the script has ended, but this test has to block the
    // user while the socket is open. It therefore starts the same kind of process itself and keeps
    // the future.
    const std::string command = "/usr/bin/python3 " + (dir_ / "client.py") + " " +
                                std::to_string(server_->GetPort()) + " " + token + " held 2>&1";
    auto run = std::async(std::launch::async, [command] {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[512];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        // If popen failed, the loop above was skipped and pclose must not be called on the null
        // pipe.
        return std::make_pair(pipe != nullptr ? pclose(pipe) : -1, output);
    });
    // Once the socket is the link (its four first replies taken).
    for (int turn = 0; turn < 600000 && anemometer_->GetDecodedReplyCount() < 4; ++turn) {
        // A client that ended early will send no more replies, so there is no point in waiting out
        // the remaining turns.
        if (run.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            break;
        }
        // Handles everything that is ready without blocking, then returns to look at the count and
        // the client again.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // Keeps the wait from spinning. 600000 turns of at least 100 microseconds bound it at no
        // less than 60 s.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // At least four, not exactly: the client goes on answering link checks, and one pass of the
    // loop may take in more than one reply.
    ASSERT_GE(anemometer_->GetDecodedReplyCount(), 4U);
    // Nobody logs out here. Blocking the user in the store has to end the login by itself, which
    // reaches the socket through the logout watch the route set up for this session.
    EXPECT_EQ(userManager->GetLocalUserStore()->BlockUser("sam"), 0);
    // Checked before the loop runs again: the login is over as soon as the block returns.
    EXPECT_FALSE(userManager->IsLoggedIn(session));
    // The loop must keep running after the close, since the client then polls is-connected, up to
    // 300 times with pauses of 0.1 s, before it exits.
    const auto [status, output] = AwaitWithLoop(run, std::chrono::seconds(120));
    EXPECT_EQ(status, 0) << output;
}

TEST_F(WebsocketRoutesTest, SocketsAreRefusedBeforeTheUpgrade)
{
    // No calibration is recorded yet, on purpose: the scenario's last attempt has a good token and
    // must get 403 for just that reason.
    const auto [session, token] = Engineer("sam", kesto::UserType::kServiceEngineer);
    const auto [status, output] = Client(token, "refusals");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(anemometer_->GetDecodedReplyCount(), 0U);

    // A user administrator is no calibrator; a request that is no upgrade is no socket.
    anemometer_->RecordWebCalibration(session);
    const auto userAdmin = Engineer("ua", kesto::UserType::kUserAdmin).second;
    // These headers satisfy IsUpgrade, which asks for version 13 but only for the presence of a
    // key. The 400 below thus comes from the access check on the user type, not from a malformed
    // upgrade; a session that merely had not started the calibration would get 403.
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    EXPECT_EQ(Call(Get("/anemometer/ws", upgrade + Bearer(userAdmin))).status, 400);
    // The engineer who owns the calibration, with only the upgrade headers left out. The body is
    // compared too, because the access check also answers 400.
    const auto plain = Call(Get("/anemometer/ws", Bearer(token)));
    EXPECT_EQ(plain.status, 400);
    EXPECT_THAT(plain.body, ::testing::HasSubstr("Invalid WebSocket upgrade request"));
}

// Both requests carry no token: these two routes answer without a session, and a missing link is
// an error for one and a plain false for the other.
TEST_F(WebsocketRoutesTest, TheAnemometerRoutesAnswerWithoutALink)
{
    const auto info = Call(Get("/anemometer/device-info"));
    EXPECT_EQ(info.status, 500);
    EXPECT_EQ(info.body, "ErrMsg:Failed to fetch anemometer device info");
    const auto connected = Call(Get("/anemometer/is-connected"));
    EXPECT_EQ(connected.status, 200);
    EXPECT_EQ(connected.body, R"({"connected":false})");
}

// On an instrument with a real head the simulator steers nothing.
TEST_F(WebsocketRoutesTest, WithoutTheSimulatedHeadTheSimulatorRoutesRefuse)
{
    const auto [session, token] = Engineer("sam", kesto::UserType::kServiceEngineer);
    // A session opened by name alone proves nobody: it steers nothing.
    ASSERT_EQ(userManager->AddUser("nils", "secret-nils", kesto::UserType::kSysAdmin, "Nils", "Web"), 0);
    // Opened but never logged in. The session has a valid token all the same, which is what the
    // name-only requests below present.
    user::SessionId named = 0;
    ASSERT_EQ(userManager->OpenLoginSession(&named, "nils"), 0);
    const auto nameOnly = Bearer(*userManager->GetSessionToken(named));
    // A null body marks a GET; the loop picks the kind of request by it.
    const struct {
        const char* method;
        const char* path;
        const char* body;
    } routes[] = {
        {"GET", "/api/simulator/ambient-conditions", nullptr},
        {"POST", "/api/simulator/ambient-conditions", R"({"pressure":1,"temperature":2,"relativeHumidity":3})"},
        {"GET", "/api/simulator/values", nullptr},
        {"POST", "/api/simulator/anemometer-settings", R"({"enable":true})"},
        {"GET", "/api/simulator/exception", nullptr},
        {"POST", "/api/simulator/exception", R"({"exception_type":5,"message":"m"})"},
    };
    // Each route is asked three times: by a logged-in engineer, without a session, and with a
    // session opened by name alone. Only the first gets as far as the missing simulator.
    for (const auto& route : routes) {
        const auto answer = Call(route.body ? Post(route.path, route.body, "Content-Type: application/json\r\n" + Bearer(token))
                                            : Get(route.path, Bearer(token)));
        EXPECT_EQ(answer.status, 500) << route.method << " " << route.path;
        EXPECT_EQ(answer.body, "ErrMsg:Simulator not active") << route.method << " " << route.path;
        // Without a session the answer is 401 and not 500, so the caller is checked before the
        // simulator is looked for.
        EXPECT_EQ(Call(route.body ? Post(route.path, route.body) : Get(route.path)).status, 401) << route.path;
        // The user is a system administrator, so the refusal is due to the missing login and not
        // to the user type.
        const auto refused = Call(route.body ? Post(route.path, route.body, "Content-Type: application/json\r\n" + nameOnly)
                                             : Get(route.path, nameOnly));
        EXPECT_EQ(refused.body, "ErrMsg:You are not logged in right now") << route.path;
    }
    // Unlike the routes above, this one reports the missing simulator as an ordinary answer, so a
    // page can ask before using them.
    EXPECT_EQ(Call(Get("/api/simulator", Bearer(token))).body, R"({"simulation":false})");
}

}  // namespace
}  // namespace korvan::web
