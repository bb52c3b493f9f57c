// Logged-in sessions at the web server's door, through the real routes.
#include <arpa/inet.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "web/HostShares.h"
#include "web/WebTestSupport.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

class SessionsAtTheDoorTest : public RoutesTest {
protected:
    void Restart(const WebServer::Limits& limits, std::shared_ptr<FileLocator> locator = nullptr)
    {
        server_->Stop();
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->SetLimits(limits);
        server_->Start(std::move(locator));
    }

    // A new user logged in over the browser's road: its session and its
    // Bearer header.
    std::pair<user::SessionId, std::string> WebLogin(const std::string& name, kesto::UserType type,
                                                     const char* source = nullptr)
    {
        EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        const auto token = LogInOverTheWeb(name, source).value_or("");
        EXPECT_FALSE(token.empty());
        return {userManager->ResolveSessionToken(token).value_or(0), Bearer(token)};
    }

    // One request on an open connection, answered while the loop runs.
    static HttpAnswer Ask(int fd, const std::string& request)
    {
        auto answer = std::async(std::launch::async, [fd, request] {
            SendAll(fd, request);
            return ReadAnswer(fd);
        });
        return AwaitWithLoop(answer);
    }

    // A connection of the source that has asked something (times over, each
    // padded by that many bytes: it has moved so many more) and holds its place.
    int Holding(const char* source, const std::string& headers, std::size_t padding = 0, int times = 1)
    {
        const int fd = Connect(server_->GetPort(), source);
        const auto pad = padding > 0 ? "X-Pad: " + std::string(padding, 'p') + "\r\n" : std::string();
        for (int i = 0; i < times; ++i) {
            // With a login its user's state, without one the clock.
            EXPECT_EQ(Ask(fd, Get(headers.empty() ? "/api/device-manager/clock" : "/api/user-manager/user-state",
                                  headers + pad))
                          .status,
                      200);
        }
        return fd;
    }

    // Until every connection of the server has ended, for a minute at most.
    void AwaitNoConnections()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The first line a child process prints, read while the loop runs.
    static std::string FirstLine(FILE* child)
    {
        auto line = std::async(std::launch::async, [child] {
            std::array<char, 64> text{};
            return std::fgets(text.data(), text.size(), child) != nullptr ? std::string(text.data()) : std::string();
        });
        return AwaitWithLoop(line);
    }

    // A web login as a browser makes it (open by name, nonce, login): the
    // session's token, nothing when a step was refused (printed with its
    // answer).
    std::optional<std::string> LogInOverTheWeb(const std::string& name, const char* source)
    {
        const auto served = [source](const char* step, const HttpAnswer& answer) {
            if (answer.status != 200) {
                std::printf("a login's %s step from %s: %d %s\n", step, source != nullptr ? source : "localhost",
                            answer.status, answer.body.c_str());
            }
            return answer.status == 200;
        };
        const auto open = Call(Post("/api/user-manager/open-login-session-with-username",
                                    R"({"username":")" + name + R"("})"),
                               source);
        if (!served("open", open)) {
            return std::nullopt;
        }
        const auto session = Parse(open.body);
        const auto token = session["loginSessionId"].asString();
        const auto nonce = Call(Get("/api/user-manager/nonce", Bearer(token)), source);
        if (!served("nonce", nonce)) {
            return std::nullopt;
        }
        const auto sealed = korvan::testing::SealedTo(kesto::DecodeBase64(session["public_key"].asString()),
                                                      Parse(nonce.body)["data"].asString() + "secret-" + name);
        const auto login = Call(
            Post("/api/user-manager/login-with-password", R"({"password":")" + sealed + R"("})", Bearer(token)), source);
        if (!served("login", login)) {
            return std::nullopt;
        }
        return token;
    }

    // A memory budget of bytes, which a test's answers fill, with the time to
    // read them long enough that none is closed for its pace while the test
    // runs, and a user "colleague" to log in.
    void WithAMemoryBudget(std::size_t bytes)
    {
        signal(SIGPIPE, SIG_IGN);
        WebServer::Limits limits;
        limits.answerMemoryBytes = bytes;
        limits.idleTime = std::chrono::seconds(300);
        limits.bodyGrace = std::chrono::seconds(300);
        Restart(limits);
        EXPECT_EQ(userManager->AddUser("colleague", "secret-colleague", kesto::UserType::kUserAdmin, "Col", "League"),
                  0);
    }

    // What the door promises a colleague while others hold it: the heaviest
    // holder gives way to it, so a call is told 503 only when it meets every
    // place already leaving (one in 20 at most), and each step of a login,
    // following the one before at once, finds its place.
    static constexpr const char* kColleagueCalls =
        "the heaviest holder gives way to a colleague: at most one call in 20 meets every place leaving";
    static constexpr const char* kColleagueLogins =
        "a colleague's login is never kept out by holders heavier than it: each of its three steps is let in";

    // Ten clock reads from each of two colleagues' addresses and nine logins
    // of "colleague" from them in turn: how many of each were served.
    std::pair<int, int> ColleaguesServed(const std::array<const char*, 2>& colleagues)
    {
        int calls = 0;
        int logins = 0;
        for (int i = 0; i < 10; ++i) {
            for (const char* colleague : colleagues) {
                calls += Call(Get("/api/device-manager/clock"), colleague).status == 200 ? 1 : 0;
            }
        }
        for (int i = 0; i < 9; ++i) {
            logins += LoginRound("colleague", colleagues[i % 2]) ? 1 : 0;
        }
        return {calls, logins};
    }

    // A client in another process reading slowly each answer it asks for:
    // from each of sources (a Python list), each connections, it asks request
    // (a Python bytes literal, which closes the connection after its answer)
    // and takes 2 KiB of each connection every 50 ms, so that the server
    // holds the parts of its answers; a connection whose answer is refused,
    // closed or ended asks again on a new one a moment later. It prints
    // "ready" once every connection has had a head and at least two answers
    // have begun (or after two minutes that it is not), then a dot now and
    // then (its end, once nobody reads them).
    FILE* SlowReaders(const std::string& sources, int each, const std::string& request)
    {
        const std::string script =
            "python3 -c 'import select, socket, time\n"
            "def ask(source):\n"
            "    s = socket.socket()\n"
            "    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
            "    s.bind((source, 0))\n"
            "    s.connect((\"127.0.0.1\", " + std::to_string(server_->GetPort()) + "))\n"
            "    s.sendall(" + request + ")\n"
            "    look.register(s, select.POLLIN)\n"
            "    held[s.fileno()] = [s, source, b\"\"]\n"
            "look = select.poll()\n"
            "held, again = {}, []\n"
            "for source in " + sources + ":\n"
            "    for _ in range(" + std::to_string(each) + "):\n"
            "        ask(source)\n"
            "heads, begun, told, dot = 0, 0, False, time.monotonic()\n"
            "start = dot\n"
            "while True:\n"
            "    time.sleep(0.05)\n"
            "    for fd, event in look.poll(0):\n"
            "        s, source, head = held[fd]\n"
            "        try:\n"
            "            got = s.recv(2048)\n"
            "        except OSError:\n"
            "            got = b\"\"\n"
            "        done = not got\n"
            "        if got and head is not None:\n"
            "            head += got\n"
            "            held[fd][2] = head\n"
            "            if b\"\\r\\n\\r\\n\" in head:\n"
            "                heads += 1\n"
            "                held[fd][2] = None\n"
            "                if head.startswith(b\"HTTP/1.1 200\"):\n"
            "                    begun += 1\n"
            "                else:\n"
            "                    done = True\n"
            "        if done:\n"
            "            look.unregister(fd)\n"
            "            s.close()\n"
            "            del held[fd]\n"
            "            again.append((time.monotonic() + 0.05, source))\n"
            "    while again and again[0][0] <= time.monotonic():\n"
            "        ask(again.pop(0)[1])\n"
            "    if not told and heads >= len(" + sources + ") * " + std::to_string(each) + " and begun >= 2:\n"
            "        print(\"ready\", flush=True)\n"
            "        told = True\n"
            "    elif not told and time.monotonic() > start + 120:\n"
            "        print(\"not ready: %d heads, %d answers begun\" % (heads, begun), flush=True)\n"
            "        told = True\n"
            "    elif told and time.monotonic() > dot + 0.2:\n"
            "        print(\".\", flush=True)\n"
            "        dot = time.monotonic()\n'";
        return ::popen(script.c_str(), "r");
    }

    // A web login round as a browser makes it: true when every step was
    // answered 200. The login is ended at the user manager afterwards, so
    // that the next round finds the user logged out.
    bool LoginRound(const std::string& name, const char* source)
    {
        const auto token = LogInOverTheWeb(name, source);
        if (token) {
            userManager->LogOut(userManager->ResolveSessionToken(*token).value_or(0));
        }
        controller->ChangeToDomainMenuScreen();
        Run();
        return token.has_value();
    }
};

// Two network namespaces joined by a veth pair with an Ethernet MTU (1,500):
// the server's end 10.77.0.1, the callers' end holding 10.77.1.0/24 and
// 10.77.2.0/24 addresses. The calling thread moves into either; threads it
// starts then live there too. KORVAN_TEST_NETNS_PREFIX (a few letters) starts
// the names of the namespaces and the pair, "hdr" by default.
struct Link {
    Link() : id(std::to_string(::getpid()))
    {
        const char* prefix = std::getenv("KORVAN_TEST_NETNS_PREFIX");
        name = prefix != nullptr && *prefix != '\0' ? std::string(prefix).substr(0, 5) : "hdr";
        std::string setup = "set -e; ip netns add " + Server() + "; ip netns add " + Callers() + "; ip link add " +
                            ServerEnd() + " mtu 1500 type veth peer name " + CallersEnd() + " mtu 1500; ip link set " +
                            ServerEnd() + " netns " + Server() + "; ip link set " + CallersEnd() + " netns " +
                            Callers() + "; ip -n " + Server() + " link set lo up; ip -n " + Callers() +
                            " link set lo up; ip -n " + Server() + " addr add 10.77.0.1/16 dev " + ServerEnd() +
                            "; ip -n " + Server() + " link set " + ServerEnd() + " up; ip -n " + Callers() +
                            " link set " + CallersEnd() + " up";
        for (const auto& [network, first, last] : {std::tuple{1, 1, 16}, {1, 100, 110}, {2, 100, 110}}) {
            for (int host = first; host <= last; ++host) {
                setup += "; ip -n " + Callers() + " addr add 10.77." + std::to_string(network) + "." +
                         std::to_string(host) + "/16 dev " + CallersEnd();
            }
        }
        original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok = ::geteuid() == 0 && original >= 0 && std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0;
    }
    ~Link()
    {
        if (original >= 0) {
            ::setns(original, CLONE_NEWNET);
            ::close(original);
        }
        std::system(("ip netns del " + Server() + " 2>/dev/null; ip netns del " + Callers() + " 2>/dev/null").c_str());
    }
    std::string Server() const { return name + "s-" + id; }
    std::string Callers() const { return name + "c-" + id; }
    std::string ServerEnd() const { return name + "s" + id; }
    std::string CallersEnd() const { return name + "c" + id; }
    static bool Enter(const std::string& ns)
    {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return entered;
    }

    std::string id;
    std::string name;
    int original = -1;
    bool ok = false;
};

// True when the server closes the connection within the moment it is given.
bool ClosedByServer(int fd)
{
    pollfd end{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&end, 1, 30000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A caller presenting a logged-in session is never kept out by callers
// without one: with every connection at its work (none may give way) and the
// hand-off's places all taken, its logout through the route still gets in
// and is placed, while a caller without a login is told 503 at the door.
TEST_F(SessionsAtTheDoorTest, ALoggedInSessionsLogoutGetsThroughAFullDoorAndAFullHandOff)
{
    WebServer::Limits limits;
    limits.maxConnections = 3;
    Restart(limits);
    const auto port = server_->GetPort();
    const std::string bearer = Session("ada", kesto::UserType::kSysAdmin);
    ASSERT_EQ(Call(Get("/api/user-manager/user-state", bearer)).status, 200);
    ASSERT_EQ(userManager->AddUser("bob", "secret-bob", kesto::UserType::kSysAdmin, "bob", "Web"), 0);
    user::SessionId opened = 0;
    ASSERT_EQ(userManager->OpenLoginSession(&opened, "bob"), 0);
    const std::string nameOnly = Bearer(userManager->GetSessionToken(opened).value_or(""));

    // The first filler's turn comes at once; the others and the three calls
    // at their work wait, in every place there is.
    const std::size_t fillers = WebSync::kMaxWaitingCalls - 2;
    std::size_t filled = 0;
    for (std::size_t i = 0; i < fillers; ++i) {
        sync_->Submit([](core::AppComponents*) { return Response::Text(200, "filler"); }, "filler", false, false,
                      std::chrono::seconds(30), [&filled](OutgoingResponsePtr, std::exception_ptr) { ++filled; },
                      {HostGroup("127.0.5.1"), "127.0.5.1", WebSync::Place::kKept});
    }
    std::vector<std::future<HttpAnswer>> atWork;
    for (const char* source : {"127.0.6.1", "127.0.6.2", "127.0.6.3"}) {
        atWork.push_back(std::async(std::launch::async, [port, source] {
            return Exchange(port, Get("/api/device-manager/clock"), source);
        }));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sync_->WaitingCount() < WebSync::kMaxWaitingCalls && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(sync_->WaitingCount(), WebSync::kMaxWaitingCalls);
    ASSERT_EQ(server_->GetConnectionCount(), 3u);

    EXPECT_EQ(Exchange(port, Get("/api/device-manager/clock")).status, 503);
    EXPECT_EQ(Exchange(port, Post("/api/user-manager/logout-session", "", nameOnly)).status, 503)
        << "a session opened by name alone has no login";
    // Callers without a session that send nothing take every look the door
    // has, and one more: one of them is closed once the last is admitted
    // (the oldest, or the last itself when the looks are not shared). The
    // logged-in caller still gets its look.
    std::vector<int> silent;
    for (int i = 0; i <= 64; ++i) {
        silent.push_back(Connect(port, "127.0.7.1"));
    }
    std::array<pollfd, 2> ends{pollfd{silent.front(), POLLIN, 0}, pollfd{silent.back(), POLLIN, 0}};
    ASSERT_GT(::poll(ends.data(), ends.size(), 30000), 0);
    auto logout = std::async(std::launch::async, [port, bearer] {
        return Exchange(port, Post("/api/user-manager/logout-session", "", bearer));
    });
    EXPECT_EQ(AwaitWithLoop(logout).status, 200);
    for (auto& call : atWork) {
        EXPECT_EQ(AwaitWithLoop(call).status, 200);
    }
    EXPECT_EQ(filled, fillers);
    for (const int fd : silent) {
        ::close(fd);
    }
}

// A logged-in session's logout is placed at the hand-off even when every
// place there, the kept ones too, is taken by the calls of its own address:
// no call that could give way to it is of another network.
TEST_F(SessionsAtTheDoorTest, ALogoutIsPlacedWhenItsOwnAddressHoldsEveryPlace)
{
    const std::string bearer = WebLogin("ada", kesto::UserType::kSysAdmin).second;
    ASSERT_EQ(Call(Get("/api/user-manager/user-state", bearer)).status, 200);
    // The first filler's turn comes at once; the others take every place.
    std::size_t filled = 0;
    for (std::size_t i = 0; i <= WebSync::kMaxWaitingCalls; ++i) {
        sync_->Submit([](core::AppComponents*) { return Response::Text(200, "filler"); }, "filler", false, false,
                      std::chrono::seconds(30), [&filled](OutgoingResponsePtr, std::exception_ptr) { ++filled; },
                      {HostGroup("127.0.0.1"), "127.0.0.1", WebSync::Place::kKept});
    }
    ASSERT_EQ(sync_->WaitingCount(), WebSync::kMaxWaitingCalls);
    auto logout = std::async(std::launch::async, [port = server_->GetPort(), bearer] {
        return Exchange(port, Post("/api/user-manager/logout-session", "", bearer), "127.0.0.1");
    });
    // The loop stands still until the logout is placed or answered: no filler
    // leaves its place meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sync_->WaitingCount() == WebSync::kMaxWaitingCalls && std::chrono::steady_clock::now() < end &&
           logout.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    EXPECT_EQ(sync_->WaitingCount(), WebSync::kMaxWaitingCalls + 1) << "the logout found a place";
    EXPECT_EQ(AwaitWithLoop(logout).status, 200);
    const auto fillersEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (filled < WebSync::kMaxWaitingCalls + 1 && std::chrono::steady_clock::now() < fillersEnd) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(filled, WebSync::kMaxWaitingCalls + 1);
}

// A connection keeps its place against callers without a login only while
// the login its last request carried lasts: with every place taken by one
// address, a newcomer of another network takes the place of that address's
// connection making the least progress, which is the login's once the login
// has ended (however it ended) or its connection asked without it.
TEST_F(SessionsAtTheDoorTest, AConnectionKeepsItsPlaceOnlyWhileTheLoginItCarriesLasts)
{
    WebServer::Limits limits;
    limits.maxConnections = 4;
    // Longer than a give-way takes: no connection ends idle meanwhile.
    limits.idleTime = std::chrono::seconds(120);
    Restart(limits);
    user::SessionId admin = 0;
    ASSERT_EQ(userManager->AddUser("ua", "secret-ua", kesto::UserType::kUserAdmin, "ua", "Web"), 0);
    ASSERT_EQ(userManager->OpenLoginSession(&admin, "ua"), 0);
    ASSERT_EQ(userManager->LogIn(admin, "secret-ua"), 0);
    enum class End { kLasts, kLoggedOut, kBlocked, kAskedWithout };
    const std::vector<std::pair<const char*, End>> ends{{"lasts", End::kLasts},
                                                        {"logged out", End::kLoggedOut},
                                                        {"blocked", End::kBlocked},
                                                        {"asked without it", End::kAskedWithout}};
    int round = 0;
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        controller->ChangeToDomainMenuScreen();
        Run();
        const std::string name = "op" + std::to_string(++round);
        const auto [session, bearer] = WebLogin(name, kesto::UserType::kSysAdmin);
        ASSERT_EQ(Call(Get("/api/user-manager/user-state", bearer)).status, 200) << "known as logged in from here";
        // The login's connection moves the fewest bytes of the address's four.
        const int login = Holding("127.0.8.1", bearer);
        std::vector<int> others;
        for (int i = 0; i < 3; ++i) {
            others.push_back(Holding("127.0.8.1", "", 7000, 4));
        }
        switch (end) {
        case End::kLasts: break;
        case End::kLoggedOut: EXPECT_EQ(userManager->LogOut(session), 0); break;
        case End::kBlocked: EXPECT_EQ(userManager->BlockUser(admin, name), 0); break;
        case End::kAskedWithout: EXPECT_EQ(Ask(login, Get("/api/device-manager/clock")).status, 200); break;
        }
        controller->ChangeToDomainMenuScreen();
        Run();
        EXPECT_EQ(userManager->IsLoggedIn(session), end == End::kLasts || end == End::kAskedWithout);
        EXPECT_EQ(Call(Get("/api/device-manager/clock"), "127.0.9.1").status, 200) << "the newcomer is served";
        if (end == End::kLasts) {
            EXPECT_EQ(Ask(login, Get("/api/user-manager/user-state", bearer)).status, 200) << "the login's stays";
            EXPECT_EQ(userManager->LogOut(session), 0);
        } else {
            EXPECT_TRUE(ClosedByServer(login)) << "the login's connection gave way";
        }
        ::close(login);
        for (const int fd : others) {
            ::close(fd);
        }
        AwaitNoConnections();
    }
}

// A logged-in caller is known by its request before the door spends anything
// on its connection: its call and its logout, each sent a moment after its
// connection, behind more callers of its own address that send nothing than
// the door has looks, are let in at a door its address fills.
TEST_F(SessionsAtTheDoorTest, ALoggedInRequestSentAMomentAfterItsConnectionIsLetIn)
{
    signal(SIGPIPE, SIG_IGN);
    WebServer::Limits limits;
    limits.maxConnections = 4;
    limits.idleTime = std::chrono::seconds(120);
    Restart(limits);
    const auto port = server_->GetPort();
    const std::string bearer = WebLogin("late", kesto::UserType::kSysAdmin).second;
    ASSERT_EQ(Call(Get("/api/user-manager/user-state", bearer)).status, 200);
    for (const auto& [what, request] :
         {std::pair{"a call", Get("/api/user-manager/user-state", bearer)},
          std::pair{"its logout", Post("/api/user-manager/logout-session", "", bearer)}}) {
        SCOPED_TRACE(what);
        std::vector<int> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(Holding("127.0.8.1", ""));
        }
        const int late = Connect(port, "127.0.8.1");
        for (int i = 0; i < 129; ++i) {
            held.push_back(Connect(port, "127.0.8.1"));
        }
        // A moment, the request's connection meanwhile either taken or still
        // waiting for its request.
        pollfd closed{late, POLLIN, 0};
        ::poll(&closed, 1, 1000);
        EXPECT_EQ(Ask(late, request).status, 200) << "a logged-in request is never refused, however late after its "
                                                     "connection it comes";
        ::close(late);
        for (const int fd : held) {
            ::close(fd);
        }
        AwaitNoConnections();
    }
}

// A login's logout is let in at a full door even when the login holds its
// whole share of places there; any other call of it is not.
TEST_F(SessionsAtTheDoorTest, ALogoutIsLetInPastItsLoginsShare)
{
    WebServer::Limits limits;
    limits.maxConnections = 3;
    limits.maxConnectionsPerPeer = 3;
    limits.idleTime = std::chrono::seconds(120);
    Restart(limits);
    const auto [session, bearer] = WebLogin("full", kesto::UserType::kSysAdmin);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Holding("127.0.8.1", bearer));
    }
    EXPECT_EQ(Call(Get("/api/user-manager/user-state", bearer), "127.0.8.1").status, 503)
        << "a login holding its share is let in no further than anybody";
    EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", bearer), "127.0.8.1").status, 200)
        << "a logout is never refused";
    EXPECT_FALSE(userManager->IsLoggedIn(session));
    for (const int fd : held) {
        ::close(fd);
    }
    AwaitNoConnections();
}

// A browser cannot set a Bearer header on a WebSocket: its handshake names the
// login as an entry of "Sec-WebSocket-Protocol". The door knows it by that
// as the route does: at a door whose address holds its share, the handshake
// of a logged-in user is let in and answered by its route, as its Bearer call
// is, not told 503.
TEST_F(SessionsAtTheDoorTest, ALoggedInWebSocketHandshakeIsLetInAsItsBearerCallIs)
{
    WebServer::Limits limits;
    limits.maxConnections = 3;
    limits.maxConnectionsPerPeer = 3;
    limits.idleTime = std::chrono::seconds(120);
    Restart(limits);
    ASSERT_EQ(userManager->AddUser("socket", "secret-socket", kesto::UserType::kSysAdmin, "So", "Cket"), 0);
    const auto token = LogInOverTheWeb("socket", nullptr).value_or("");
    ASSERT_FALSE(token.empty());
    const auto handshake = Get("/anemometer/ws",
                               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: anemometer, " +
                                   token + "\r\n");
    // Outside a calibration the route refuses the socket: the answer a
    // handshake gets once past the door.
    const auto open = Call(handshake, "127.0.8.1").status;
    ASSERT_NE(open, 503);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Holding("127.0.8.1", ""));
    }
    ASSERT_EQ(server_->GetConnectionCount(), 3u);
    EXPECT_EQ(Call(handshake, "127.0.8.1").status, open) << "a logged-in handshake is let in at a full door";
    EXPECT_EQ(Call(Get("/api/user-manager/user-state", Bearer(token)), "127.0.8.1").status, 200);
    for (const int fd : held) {
        ::close(fd);
    }
    AwaitNoConnections();
}

// Near the limit of open files a refused caller whose request has only begun
// is looked at like one at its share, not closed at once: a logged-in user's
// call that its client sends in two parts, from an address holding its share
// of connections, is let in once its head is whole.
TEST_F(SessionsAtTheDoorTest, NearTheFileLimitALoggedInCallSentInTwoPartsIsLetIn)
{
    signal(SIGPIPE, SIG_IGN);
    WebServer::Limits limits;
    limits.maxConnectionsPerPeer = 3;
    limits.idleTime = std::chrono::seconds(120);
    Restart(limits);
    const std::string bearer = WebLogin("split", kesto::UserType::kSysAdmin).second;
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Holding("127.0.8.1", ""));
    }
    // Every descriptor the server takes from here lies in the reserve.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit files;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &files); }
    } restore{saved};
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit files = saved;
    files.rlim_cur = static_cast<rlim_t>(lowest + 64);
    ASSERT_LE(files.rlim_cur, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    const int split = Connect(server_->GetPort(), "127.0.8.1");
    SendAll(split, "GET /api/user-manager/user-state HTTP/1.1\r\n");
    // The first part is taken at once; the rest comes well within the door's look.
    pollfd closed{split, POLLIN, 0};
    ::poll(&closed, 1, 500);
    EXPECT_EQ(Ask(split, "Host: localhost\r\nConnection: close\r\n" + bearer + "\r\n").status, 200)
        << "a logged-in request is never refused, however its client splits it";
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::close(split);
    for (const int fd : held) {
        ::close(fd);
    }
    AwaitNoConnections();
}

// The memory of bodies on their way and answers waiting is no reason to refuse
// a logged-in session's request: with the budget held by a body its own
// address has only begun to send, a caller without a login from there is
// refused, the logged-in user's call is served.
TEST_F(SessionsAtTheDoorTest, ALoggedInRequestIsServedWhateverTheMemoryBudgetHolds)
{
    WebServer::Limits limits;
    limits.answerMemoryBytes = 16 * 1024;
    Restart(limits);
    const std::string bearer = WebLogin("held", kesto::UserType::kSysAdmin).second;
    const int body = Connect(server_->GetPort(), "127.0.8.1");
    SendAll(body, "POST /api/user-manager/open-login-session-with-username HTTP/1.1\r\nHost: localhost\r\n"
                  "Content-Type: application/json\r\nContent-Length: 60000\r\n\r\n{");
    // Until the body holds the budget: a caller without a login is refused.
    int status = 0;
    for (int i = 0; i < 100 && status != 503; ++i) {
        status = Call(Get("/api/device-manager/clock"), "127.0.8.1").status;
    }
    EXPECT_EQ(Call(Get("/api/user-manager/user-state", bearer), "127.0.8.1").status, 200)
        << "a logged-in request is never refused for the memory budget";
    ::close(body);
    AwaitNoConnections();
}

// One login, from one address or from many, holding the connections up to the
// server's cap, keeps no colleague of another network out: its connections
// beyond a share like an address's give way like anybody's, and once the login
// has ended all of them do, also where the process may open only 1,024 files.
TEST_F(SessionsAtTheDoorTest, OneLoginHoldingTheDoorKeepsNoColleagueOut)
{
    WebServer::Limits limits;
    limits.idleTime = std::chrono::seconds(300);
    Restart(limits);
    ASSERT_EQ(userManager->AddUser("colleague", "secret-colleague", kesto::UserType::kUserAdmin, "Col", "League"), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Crowd {
        const char* what;
        int addresses;
        rlim_t openFiles;
        bool logsOut;
    };
    int round = 0;
    for (const auto& crowd : {Crowd{"from 17 addresses", 17, 4096, false}, Crowd{"from one address", 1, 4096, false},
                              Crowd{"at 1,024 open files", 17, 1024, false},
                              Crowd{"logged out at 1,024 open files", 17, 1024, true}}) {
        SCOPED_TRACE(crowd.what);
        const std::string name = "ua" + std::to_string(++round);
        const auto [session, bearer] = WebLogin(name, kesto::UserType::kUserAdmin);
        ASSERT_EQ(Call(Get("/api/user-manager/user-state", bearer)).status, 200);
        rlimit files = saved;
        files.rlim_cur = std::min(crowd.openFiles, saved.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        // Another process, as over the network: 1,000 connections, each asking
        // with the login, then holding its place without a word.
        const std::string script =
            "python3 -c 'import resource, socket, sys, time\n"
            "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))\n"
            "ask = b\"GET /api/user-manager/user-state HTTP/1.1\\r\\nHost: localhost\\r\\n" +
            bearer.substr(0, bearer.size() - 2) + "\\r\\n\\r\\n\"\n"
            "held = []\n"
            "for i in range(1000):\n"
            "    s = socket.socket()\n"
            "    s.bind((\"127.0.8.%d\" % (1 + i % " + std::to_string(crowd.addresses) + "), 0))\n"
            "    try:\n"
            "        s.connect((\"127.0.0.1\", " + std::to_string(server_->GetPort()) + "))\n"
            "        s.sendall(ask)\n"
            "        held.append(s)\n"
            "    except OSError:\n"
            "        s.close()\n"
            "print(\"ready\", flush=True)\n"
            "while True:\n"
            "    time.sleep(0.2)\n"
            "    print(\".\", flush=True)\n'";
        FILE* child = ::popen(script.c_str(), "r");
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(FirstLine(child), "ready\n");
        if (crowd.logsOut) {
            EXPECT_EQ(userManager->LogOut(session), 0);
            Run();
        }
        // A colleague of another network, at an address of its own each round.
        const std::string colleague = "127.0.9." + std::to_string(round);
        int calls = 0;
        for (int i = 0; i < 20; ++i) {
            calls += Call(Get("/api/device-manager/clock"), colleague.c_str()).status == 200 ? 1 : 0;
        }
        int logins = 0;
        for (int i = 0; i < 9; ++i) {
            logins += LoginRound("colleague", colleague.c_str()) ? 1 : 0;
        }
        std::printf("%s: the colleague's calls served %d of 20, logins %d of 9\n", crowd.what, calls, logins);
        EXPECT_GE(calls, 19) << kColleagueCalls;
        EXPECT_EQ(logins, 9) << kColleagueLogins;
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ::pclose(child);
        if (!crowd.logsOut) {
            EXPECT_EQ(userManager->LogOut(session), 0);
        }
        AwaitNoConnections();
    }
}

// A user administrator reads the whole trail slowly on six connections from
// one address, asking again whenever a connection ends: the parts of its
// answers overfill the memory budget. What a login keeps of it is half: beyond
// that its connections give way like anybody's, so a colleague at another
// address of its network and one of another network are served their calls
// and logins, and its logout is not refused.
TEST_F(SessionsAtTheDoorTest, ALoginReadingTheTrailOnManyConnectionsKeepsNoColleagueOut)
{
    // A reader's answer holds about 150 KiB at a time: six overfill it, and
    // their login keeps one within its half.
    WithAMemoryBudget(512 * 1024);
    FillTrail(store_->GetClient()->GetHandle(), 4000);
    const auto [session, bearer] = WebLogin("reader", kesto::UserType::kUserAdmin, "127.0.12.1");
    FILE* child = SlowReaders("[\"127.0.12.1\"]", 6,
                          "b\"POST /api/report/filter HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\nContent-Type: "
                          "application/json\\r\\nContent-Length: 2\\r\\n" +
                              bearer.substr(0, bearer.size() - 2) + "\\r\\n\\r\\n{}\"");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(FirstLine(child), "ready\n");
    const auto [calls, logins] = ColleaguesServed({"127.0.12.9", "127.0.13.9"});
    EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", bearer), "127.0.12.1").status, 200);
    ::pclose(child);
    std::printf("the colleagues' calls served %d of 20, logins %d of 9\n", calls, logins);
    EXPECT_GE(calls, 19) << kColleagueCalls;
    EXPECT_EQ(logins, 9) << kColleagueLogins;
    AwaitNoConnections();
}

// A crowd of many addresses, of one network or of sixteen, reads the API
// document slowly on several connections each and asks again whenever a
// connection ends or is refused: the parts it holds overfill the memory
// budget. Its newcomers find their equals holding it and push none of them
// out, and so a colleague at an address of a crowd's network and one of
// another network, each asking on one connection, find holders heavier than
// themselves to give way: their calls and logins are served. A login's steps
// follow each other at once, each on a new connection, so the server may not
// yet have seen the client end the one before: that one, its answer sent,
// weighs for nobody.
TEST_F(SessionsAtTheDoorTest, ACrowdHoldingTheMemoryBudgetKeepsNoColleagueOut)
{
    // A third of what the crowd's parts would hold together, or less.
    WithAMemoryBudget(2 * 1024 * 1024);
    // colleagues: at an address of a crowd's network, and of another network.
    struct Crowd {
        const char* what;
        const char* sources;
        int each;
        std::array<const char*, 2> colleagues;
    };
    for (const auto& crowd :
         {Crowd{"32 addresses of one network", "[\"127.0.20.%d\" % h for h in range(1, 33)]", 3,
                {"127.0.20.200", "127.0.40.9"}},
          Crowd{"64 addresses of 16 networks", "[\"127.0.%d.%d\" % (n, h) for n in range(20, 36) for h in range(1, 5)]",
                2, {"127.0.20.200", "127.0.40.9"}}}) {
        SCOPED_TRACE(crowd.what);
        FILE* child = SlowReaders(crowd.sources, crowd.each,
                              "b\"GET /api-docs/oas-3.0.0.json HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n\"");
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(FirstLine(child), "ready\n");
        const auto [calls, logins] = ColleaguesServed(crowd.colleagues);
        ::pclose(child);
        std::printf("%s: the colleagues' calls served %d of 20, logins %d of 9\n", crowd.what, calls, logins);
        EXPECT_GE(calls, 19) << kColleagueCalls;
        EXPECT_EQ(logins, 9) << kColleagueLogins;
        AwaitNoConnections();
    }
}

// Over a real link, where the socket does not take an answer whole at once,
// callers reading the largest open answers at a weak Wi-Fi link's rate (20 KiB/s
// a connection) hold the memory of answers waiting to be sent: it is shared
// like the door's places, so the heaviest holder gives way to a colleague, on
// their network or another, and a logged-in user's calls and logout are never
// refused for it. The budget is small here, so that a few connections fill it.
TEST_F(SessionsAtTheDoorTest, SlowReadersOverALinkKeepNoColleagueOut)
{
    if (std::system("command -v ip >/dev/null") != 0) {
        GTEST_SKIP() << "needs ip";
    }
    signal(SIGPIPE, SIG_IGN);
    Link link;
    if (!link.ok) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    // The Swagger UI installed: its script as large as the shipped one.
    const auto resources = dir_.Path() / "res";
    std::filesystem::create_directories(resources / "korvan-swagger-res");
    dir_.WriteFile("res/korvan-swagger-res/index.html", "<html>swagger</html>");
    {
        std::string script(1800 * 1024, ' ');
        std::mt19937 random(7);
        for (auto& byte : script) {
            byte = static_cast<char>('!' + random() % 90);
        }
        std::ofstream(resources / "korvan-swagger-res/swagger-ui-bundle.js", std::ios::binary) << script;
    }
    locator_->AddResourcePath(resources.string());
    WebServer::Limits limits;
    limits.answerMemoryBytes = 2 * 1024 * 1024;
    ASSERT_TRUE(Link::Enter(link.Server()));
    Restart(limits, locator_);
    ASSERT_TRUE(Link::Enter(link.Callers()));
    ServerAddress() = ::inet_addr("10.77.0.1");
    struct Restore {
        ~Restore() { ServerAddress() = htonl(INADDR_LOOPBACK); }
    } restore;
    ASSERT_EQ(userManager->AddUser("colleague", "secret-colleague", kesto::UserType::kUserAdmin, "Col", "League"), 0);
    const std::string document = "/api-docs/oas-3.0.0.json";
    const std::string script = "/swagger/swagger-ui-bundle.js";
    ASSERT_EQ(Call(Get(script), "10.77.2.110").body.size(), 1800u * 1024);
    struct Readers {
        const char* what;
        int addresses;
        int each;
        bool withScript;
    };
    int round = 0;
    for (const auto& readers : {Readers{"one address", 1, 48, false}, Readers{"16 addresses", 16, 4, false},
                                Readers{"16 addresses, the script too", 16, 4, true}}) {
        SCOPED_TRACE(readers.what);
        ++round;
        // Each connection asks, reads 2 KiB every 0.1 s until the answer ends,
        // and asks again on a new connection half a second later.
        const std::string crowd =
            "ip netns exec " + link.Callers() +
            " python3 -c 'import selectors, socket, time\n"
            "targets = [\"" + document + "\", \"" + (readers.withScript ? script : document) + "\"]\n"
            "def ask(i):\n"
            "    s = socket.socket()\n"
            "    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)\n"
            "    s.bind((\"10.77.1.%d\" % (1 + i % " + std::to_string(readers.addresses) + "), 0))\n"
            "    s.connect((\"10.77.0.1\", " + std::to_string(server_->GetPort()) + "))\n"
            "    s.sendall((\"GET %s HTTP/1.1\\r\\nHost: 10.77.0.1\\r\\nConnection: close\\r\\n\\r\\n\" % targets[i % 2]).encode())\n"
            "    s.setblocking(False)\n"
            "    return s\n"
            "count = " + std::to_string(readers.addresses * readers.each) + "\n"
            "held = [ask(i) for i in range(count)]\n"
            "again = {}\n"
            "start = time.time()\n"
            "told = False\n"
            "while True:\n"
            "    time.sleep(0.1)\n"
            "    for i in range(count):\n"
            "        if held[i] is None:\n"
            "            if time.time() >= again[i]:\n"
            "                held[i] = ask(i)\n"
            "            continue\n"
            "        try:\n"
            "            got = held[i].recv(2048)\n"
            "        except BlockingIOError:\n"
            "            continue\n"
            "        except OSError:\n"
            "            got = b\"\"\n"
            "        if not got:\n"
            "            held[i].close()\n"
            "            held[i] = None\n"
            "            again[i] = time.time() + 0.5\n"
            "    if not told and time.time() - start > 3:\n"
            "        print(\"ready\", flush=True)\n"
            "        told = True\n"
            "    elif told:\n"
            "        print(\".\", flush=True)\n'";
        FILE* child = ::popen(crowd.c_str(), "r");
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(FirstLine(child), "ready\n");

        const std::string user = "lu" + std::to_string(round);
        const auto [session, bearer] = WebLogin(user, kesto::UserType::kUserAdmin, "10.77.1.110");
        const std::string own = "10.77.1." + std::to_string(100 + round);
        const std::string other = "10.77.2." + std::to_string(100 + round);
        int refusedLoggedIn = 0;
        int calls = 0;
        for (int i = 0; i < 20; ++i) {
            refusedLoggedIn += Call(Get("/api/user-manager/user-state", bearer), "10.77.1.110").status != 200 ? 1 : 0;
            calls += Call(Get("/api/device-manager/clock"), own.c_str()).status == 200 ? 1 : 0;
            calls += Call(Get("/api/device-manager/clock"), other.c_str()).status == 200 ? 1 : 0;
        }
        EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", bearer), "10.77.1.110").status, 200);
        controller->ChangeToDomainMenuScreen();
        Run();
        int logins = 0;
        for (int i = 0; i < 9; ++i) {
            logins += LoginRound("colleague", (i % 2 == 0 ? own : other).c_str()) ? 1 : 0;
        }
        ::pclose(child);
        std::printf("%s: the colleagues' calls served %d of 40, logins %d of 9, the user's refused %d\n", readers.what,
                    calls, logins, refusedLoggedIn);
        EXPECT_EQ(refusedLoggedIn, 0) << "a logged-in request is never refused for the memory slow readers hold";
        EXPECT_GE(calls, 38) << kColleagueCalls;
        EXPECT_EQ(logins, 9) << kColleagueLogins;
        AwaitNoConnections();
    }
    server_->Stop();
}

// A crowd of 64 addresses in 16 networks holding every place and connecting
// again as soon as it is closed, sending nothing, keeps the system's queue of
// handshakes full. A colleague of another network is served every call within
// a few tries: its request, once it has come, is taken ahead of the crowd's
// connections, which are taken only once they have sent nothing for the
// door's look. A user
// logged in at one of the crowd's addresses, at its share, is let in for every
// call and its logout however late its request follows its connection and
// however many looks the crowd holds. The server then stops under the crowd
// at once. Both outside the descriptors' reserve and near the limit of open
// files. The crowd's connections the server closed during each call are
// printed, not bounded: they count the machine's speed as much as the door.
TEST_F(SessionsAtTheDoorTest, AColleagueWaitsBehindNoChurningCrowdInTheQueue)
{
    if (std::system("command -v ip >/dev/null") != 0) {
        GTEST_SKIP() << "needs ip";
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 4096) {
        GTEST_SKIP() << "needs 4,096 open files";
    }
    Link link;
    if (!link.ok) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    std::string crowdAddresses = "true";
    for (int network = 20; network < 36; ++network) {
        for (int host = 1; host <= 4; ++host) {
            crowdAddresses += "; ip -n " + link.Callers() + " addr add 10.77." + std::to_string(network) + "." +
                              std::to_string(host) + "/16 dev " + link.CallersEnd();
        }
    }
    ASSERT_EQ(std::system(("(" + crowdAddresses + ") >/dev/null 2>&1").c_str()), 0);
    struct Restore {
        rlimit files;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &files); }
    } restore{saved};
    struct Loopback {
        ~Loopback() { ServerAddress() = htonl(INADDR_LOOPBACK); }
    } loopback;
    ASSERT_EQ(userManager->AddUser("inside", "secret-inside", kesto::UserType::kUserAdmin, "In", "Side"), 0);
    // The door's 1,000 places outside the descriptors' reserve, and near the
    // limit of open files, as on the instrument, where fewer are looked at.
    for (const rlim_t limit : {rlim_t{4096}, rlim_t{1024}}) {
        SCOPED_TRACE("open files " + std::to_string(limit));
        rlimit files = saved;
        files.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
        ASSERT_TRUE(Link::Enter(link.Server()));
        Restart(WebServer::Limits{});
        ASSERT_TRUE(Link::Enter(link.Callers()));
        ServerAddress() = ::inet_addr("10.77.0.1");
        // A user logged in at one of the crowd's addresses: its calls, each on a
        // new connection that lands at a full door from an address at its share,
        // and its logout are never refused.
        const auto token = LogInOverTheWeb("inside", "10.77.20.1").value_or("");
        ASSERT_FALSE(token.empty());
        // 2,560 connections that send nothing, each opened again as soon as the
        // server closes it; once the server has closed 200 (or after 20 s), ten
        // clock reads by the colleague, each on a new connection, in the same turns.
        const std::string script =
            "ip netns exec " + link.Callers() +
            " python3 -c 'import resource, select, selectors, socket, sys, time\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
            "server = (\"10.77.0.1\", " + std::to_string(server_->GetPort()) + ")\n"
            "chosen = selectors.DefaultSelector()\n"
            "closed = 0\n"
            "def connect(source):\n"
            "    s = socket.socket()\n"
            "    s.setblocking(False)\n"
            "    s.bind((source, 0))\n"
            "    s.connect_ex(server)\n"
            "    chosen.register(s, selectors.EVENT_READ, source)\n"
            "    return s\n"
            "def ready(s, event):\n"
            "    look = select.poll()\n"
            "    look.register(s, event)\n"
            "    return bool(look.poll(0))\n"
            "def turn():\n"
            "    global closed\n"
            "    for key, _ in chosen.select(0.005):\n"
            "        try:\n"
            "            if key.fileobj.recv(4096):\n"
            "                continue\n"
            "        except BlockingIOError:\n"
            "            continue\n"
            "        except OSError:\n"
            "            pass\n"
            "        chosen.unregister(key.fileobj)\n"
            "        key.fileobj.close()\n"
            "        closed += 1\n"
            "        connect(key.data)\n"
            "for network in range(20, 36):\n"
            "    for host in range(1, 5):\n"
            "        for i in range(40):\n"
            "            connect(\"10.77.%d.%d\" % (network, host))\n"
            "start = time.monotonic()\n"
            "end = start + 20\n"
            "while closed < 200 and time.monotonic() < end:\n"
            "    turn()\n"
            "warm = \"%d closed in %.1f s\" % (closed, time.monotonic() - start)\n"
            "def call(source, request):\n"
            "    c = socket.socket()\n"
            "    c.setblocking(False)\n"
            "    c.bind((source, 0))\n"
            "    c.connect_ex(server)\n"
            "    answer, sent = b\"\", False\n"
            "    end = time.monotonic() + 20\n"
            "    while time.monotonic() < end:\n"
            "        if not sent and ready(c, select.POLLOUT):\n"
            "            if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):\n"
            "                break\n"
            "            c.sendall(request)\n"
            "            sent = True\n"
            "        if sent and ready(c, select.POLLIN):\n"
            "            try:\n"
            "                got = c.recv(65536)\n"
            "            except OSError:\n"
            "                got = b\"\"\n"
            "            if not got:\n"
            "                break\n"
            "            answer += got\n"
            "        turn()\n"
            "    c.close()\n"
            "    return answer.startswith(b\"HTTP/1.1 200\")\n"
            "behind, served, tries = [], 0, 0\n"
            "for _ in range(10):\n"
            "    before = closed\n"
            "    for _ in range(3):\n"
            "        tries += 1\n"
            "        if call(\"10.77.2.101\", b\"GET /api/device-manager/clock HTTP/1.1\\r\\nHost: 10.77.0.1\\r\\n"
            "Connection: close\\r\\n\\r\\n\"):\n"
            "            served += 1\n"
            "            break\n"
            "    behind.append(closed - before)\n"
            "bearer = b\"Host: 10.77.0.1\\r\\nConnection: close\\r\\nAuthorization: Bearer " + token + "\\r\\n\\r\\n\"\n"
            "user = sum(call(\"10.77.20.1\", b\"GET /api/user-manager/user-state HTTP/1.1\\r\\n\" + bearer) for _ in range(10))\n"
            "user += call(\"10.77.20.1\", b\"POST /api/user-manager/logout-session HTTP/1.1\\r\\nContent-Length: 0\\r\\n\" + bearer)\n"
            "print(served, sorted(behind)[len(behind) // 2], user, tries, \" \".join(map(str, behind)), \"warm\", warm, flush=True)\n"
            "end = time.monotonic() + 10\n"
            "while time.monotonic() < end:\n"
            "    turn()\n"
            "'";
        FILE* child = ::popen(script.c_str(), "r");
        ASSERT_NE(child, nullptr);
        // The line takes at most the crowd's minute and the 21 calls' 20 s each.
        auto line = std::async(std::launch::async, [child] {
            std::array<char, 256> text{};
            return std::fgets(text.data(), text.size(), child) != nullptr ? std::string(text.data()) : std::string();
        });
        const auto figures = AwaitWithLoop(line);
        // The server ends while the crowd still fills the system's queue and
        // holds the looks: every connection and look goes with it, at once.
        const auto stopping = std::chrono::steady_clock::now();
        server_->Stop();
        const auto stopped = std::chrono::steady_clock::now() - stopping;
        ::pclose(child);
        std::printf("the server stopped in %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()));
        EXPECT_LT(stopped, std::chrono::seconds(60)) << "the server ends however full its door";
        std::printf("served, median, the user's served, the colleague's tries and each call's crowd connections closed: %s",
                    figures.c_str());
        int served = 0;
        int medianBehind = -1;
        int user = 0;
        ASSERT_EQ(std::sscanf(figures.c_str(), "%d %d %d", &served, &medianBehind, &user), 3) << figures;
        // While a crowd churns through a full door, places it was told to give
        // up may all be on their way out at the moment a colleague's request
        // comes: it is then told 503, and a client that asks again is taken.
        // The door promises the colleague a place within a few tries, not at
        // the first whatever the scheduler does.
        EXPECT_EQ(served, 10) << "a colleague is never kept out by a crowd that sends nothing: each of its calls is "
                                 "served within three tries: "
                              << figures;
        EXPECT_EQ(user, 11) << "a logged-in request, and a logout, is never refused: " << figures;
        // Whatever the round left, the next logs in afresh.
        userManager->LogOut(userManager->ResolveSessionToken(token).value_or(0));
        controller->ChangeToDomainMenuScreen();
        Run();
        AwaitNoConnections();
    }
}

}  // namespace
}  // namespace korvan::web
