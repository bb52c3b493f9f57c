// Logged-in sessions at the web server's door, through the real routes.
#include <array>
#include <cstdio>
#include <future>

#include <poll.h>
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
    void Restart(const WebServer::Limits& limits)
    {
        server_->Stop();
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->SetLimits(limits);
        server_->Start(nullptr);
    }

    // A login made at the user manager: its session and its Bearer header.
    std::pair<user::SessionId, std::string> LoggedIn(const std::string& name, kesto::UserType type)
    {
        EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        user::SessionId session = 0;
        EXPECT_EQ(userManager->OpenLoginSession(&session, name), 0);
        EXPECT_EQ(userManager->LogIn(session, "secret-" + name), 0);
        return {session, Bearer(userManager->GetSessionToken(session).value_or(""))};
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

    // A connection of the source that has asked one thing (padded: it has
    // moved that many bytes) and holds its place.
    int Holding(const char* source, const std::string& headers, std::size_t padding = 0)
    {
        const int fd = Connect(server_->GetPort(), source);
        const auto pad = padding > 0 ? "X-Pad: " + std::string(padding, 'p') + "\r\n" : std::string();
        EXPECT_EQ(Ask(fd, Get("/api/user-manager/user-state", headers + pad)).status, headers.empty() ? 401 : 200);
        return fd;
    }

    // A web login round as a browser makes it (open by name, nonce, login,
    // logout): true when every step was answered 200.
    bool LoginRound(const std::string& name, const char* source)
    {
        const auto open = Call(Post("/api/user-manager/open-login-session-with-username",
                                    R"({"username":")" + name + R"("})"),
                               source);
        if (open.status != 200) {
            return false;
        }
        const auto session = Parse(open.body);
        const auto token = session["loginSessionId"].asString();
        const auto nonce = Call(Get("/api/user-manager/nonce", Bearer(token)), source);
        if (nonce.status != 200) {
            return false;
        }
        const auto sealed = korvan::testing::SealedTo(kesto::DecodeBase64(session["public_key"].asString()),
                                                      Parse(nonce.body)["data"].asString() + "secret-" + name);
        const auto login = Call(
            Post("/api/user-manager/login-with-password", R"({"password":")" + sealed + R"("})", Bearer(token)), source);
        const auto logout = Call(Post("/api/user-manager/logout-session", "", Bearer(token)), source);
        controller->ChangeToDomainMenuScreen();
        Run();
        return login.status == 200 && logout.status == 200;
    }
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
    const std::string bearer = Session("ada", kesto::UserType::kSysAdmin);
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
    EXPECT_EQ(AwaitWithLoop(logout).status, 200);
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
    Restart(limits);
    user::SessionId admin = 0;
    ASSERT_EQ(userManager->AddUser("ua", "secret-ua", kesto::UserType::kUserAdmin, "ua", "Web"), 0);
    ASSERT_EQ(userManager->OpenLoginSession(&admin, "ua"), 0);
    ASSERT_EQ(userManager->LogIn(admin, "secret-ua"), 0);
    enum class End { kLasts, kLogoutOnIt, kLogoutElsewhere, kBlocked, kAskedWithout };
    const std::vector<std::pair<const char*, End>> ends{{"lasts", End::kLasts},
                                                        {"logged out on the connection", End::kLogoutOnIt},
                                                        {"logged out at the instrument", End::kLogoutElsewhere},
                                                        {"blocked", End::kBlocked},
                                                        {"asked without it", End::kAskedWithout}};
    int round = 0;
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        const std::string name = "op" + std::to_string(++round);
        const auto [session, bearer] = LoggedIn(name, kesto::UserType::kOperator);
        ASSERT_EQ(Call(Get("/api/user-manager/user-state", bearer)).status, 200) << "known as logged in from here";
        // The login's connection moves the fewest bytes of the address's four.
        const int login = Holding("127.0.8.1", bearer);
        std::vector<int> others;
        for (int i = 0; i < 3; ++i) {
            others.push_back(Holding("127.0.8.1", "", 4096));
        }
        switch (end) {
        case End::kLasts: break;
        case End::kLogoutOnIt:
            EXPECT_EQ(Ask(login, Post("/api/user-manager/logout-session", "", bearer)).status, 200);
            break;
        case End::kLogoutElsewhere: EXPECT_EQ(userManager->LogOut(session), 0); break;
        case End::kBlocked: EXPECT_EQ(userManager->BlockUser(admin, name), 0); break;
        case End::kAskedWithout: EXPECT_EQ(Ask(login, Get("/api/device-manager/clock")).status, 200); break;
        }
        controller->ChangeToDomainMenuScreen();
        Run();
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
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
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
                              Crowd{"logged out", 17, 4096, true}, Crowd{"at 1,024 open files", 17, 1024, false},
                              Crowd{"logged out at 1,024 open files", 17, 1024, true}}) {
        SCOPED_TRACE(crowd.what);
        const std::string name = "ua" + std::to_string(++round);
        const std::string bearer = Session(name, kesto::UserType::kUserAdmin);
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
        auto ready = std::async(std::launch::async, [child] {
            std::array<char, 64> line{};
            return std::fgets(line.data(), line.size(), child) != nullptr ? std::string(line.data()) : std::string();
        });
        EXPECT_EQ(AwaitWithLoop(ready), "ready\n");
        if (crowd.logsOut) {
            EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", bearer)).status, 200);
            controller->ChangeToDomainMenuScreen();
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
        EXPECT_GE(calls, 19);
        EXPECT_EQ(logins, 9);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ::pclose(child);
        if (!crowd.logsOut) {
            EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", bearer)).status, 200);
            controller->ChangeToDomainMenuScreen();
            Run();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace
}  // namespace korvan::web
