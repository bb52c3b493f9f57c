// The web server's door: which connection keeps its place when all are
// taken, how long an answer may take, and who gets in regardless.
#include "web/HostShares.h"
#include "web/WebServerTestFixture.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
using servertest::Answer;
using servertest::WebServerTest;

constexpr std::size_t kDocument = 1024 * 1024;

// An open route answered on the network side with a large body, like the API
// document or a static file.
Endpoint Document(std::size_t size = kDocument)
{
    Endpoint row;
    row.method = Method::kGet;
    row.path = "/test/doc";
    row.name = "Document";
    row.auth = Auth::kOpen;
    row.networkWork = [size](const Request&) -> OutgoingResponsePtr { return Response::Text(200, std::string(size, 'd')); };
    return row;
}

// A client with a small window that asks for the document and has read the
// start of its answer: the rest waits for it in the server's queue.
int SlowReader(std::uint16_t port, const char* source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int window = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SendAll(fd, "GET /test/doc HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    std::array<char, 12> status{};
    if (::recv(fd, status.data(), status.size(), MSG_WAITALL) != static_cast<ssize_t>(status.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool AwaitCount(const WebServer& server, std::size_t count)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.GetConnectionCount() != count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server.GetConnectionCount() == count;
}

// Connections that hold their places by taking their answers slowly keep no
// one out: when all are taken, one of the network holding the most gives way
// to a newcomer, while a colleague's kept connection of another network stays.
TEST_F(WebServerTest, AConnectionTakingItsAnswerSlowlyGivesWayToANewOne)
{
    WebServer::Limits limits;
    limits.maxConnections = 4;
    StartServer({Document(), Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    const auto port = server_->GetPort();
    const int colleague = Connect(port, "127.0.9.1");
    ASSERT_EQ(Ask(colleague, Get("/test/open")).body, "OK");
    std::vector<int> slow;
    for (const char* source : {"127.0.8.1", "127.0.8.2", "127.0.8.3"}) {
        slow.push_back(SlowReader(port, source));
        ASSERT_GE(slow.back(), 0);
    }
    ASSERT_TRUE(AwaitCount(*server_, 4));
    auto newcomer = std::async(std::launch::async, [port] { return Exchange(port, Get("/test/open"), "127.0.9.2"); });
    EXPECT_EQ(AwaitWithLoop(newcomer).body, "OK");
    EXPECT_EQ(Ask(colleague, Get("/test/open")).body, "OK") << "the colleague's connection stays";
    for (const int fd : slow) {
        ::close(fd);
    }
    ::close(colleague);
}

// Where the shares name nobody, a newcomer takes the place of the connection
// making the least progress among hosts holding at least as many as its own:
// a neighbour at its share does not push out a colleague's connection that has
// not sent its request yet.
TEST_F(WebServerTest, ANewcomerNeverTakesThePlaceOfAHostHoldingFewer)
{
    WebServer::Limits limits;
    limits.maxConnections = 4;
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    const auto port = server_->GetPort();
    std::vector<int> neighbour;
    for (int i = 0; i < 3; ++i) {
        neighbour.push_back(Connect(port, "127.0.8.1"));
        ASSERT_EQ(Ask(neighbour.back(), Get("/test/open")).body, "OK");
    }
    const int colleague = Connect(port, "127.0.8.9");
    ASSERT_TRUE(AwaitCount(*server_, 4));
    const int newcomer = Connect(port, "127.0.8.1");
    EXPECT_EQ(Ask(newcomer, Get("/test/open")).body, "OK");
    EXPECT_EQ(Ask(colleague, Get("/test/open")).body, "OK") << "the colleague's connection stays";
    for (const int fd : neighbour) {
        ::close(fd);
    }
    ::close(newcomer);
    ::close(colleague);
}

// A caller that has sent nothing by the time it is taken from the system's
// queue (it waited out the door's look there) takes no place at a full door:
// it pushes out nobody's connection, however few its own address holds, and
// is told 503 once its look ends. A crowd of such callers would otherwise push
// out places as fast as they are taken.
TEST_F(WebServerTest, ANewcomerThatHasSentNothingTakesNoPlaceAtAFullDoor)
{
    WebServer::Limits limits;
    limits.maxConnections = 4;
    // Longer than the silent caller's wait and look: nobody ends idle meanwhile.
    limits.idleTime = std::chrono::seconds(120);
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    const auto port = server_->GetPort();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(Connect(port, "127.0.8.1"));
        ASSERT_EQ(Ask(held.back(), Get("/test/open")).body, "OK");
    }
    ASSERT_TRUE(AwaitCount(*server_, 4));
    const int silent = Connect(port, "127.0.9.1");
    auto told = std::async(std::launch::async, [silent] { return ReadAnswer(silent); });
    EXPECT_EQ(AwaitWithLoop(told).status, 503) << "a caller that has sent nothing is told so at a full door";
    for (const int fd : held) {
        EXPECT_EQ(Ask(fd, Get("/test/open")).body, "OK") << "no place was given up to a caller that has sent nothing";
        ::close(fd);
    }
    ::close(silent);
}

// The callers a listening socket's queue holds, taken or not (its accept
// queue, as the kernel shows it for the port's listener).
std::size_t WaitingToBeTaken(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned slot = 0;
        unsigned localAddress = 0;
        unsigned localPort = 0;
        unsigned remote = 0;
        unsigned remotePort = 0;
        unsigned state = 0;
        unsigned sending = 0;
        unsigned waiting = 0;
        if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %x:%x", &slot, &localAddress, &localPort, &remote,
                        &remotePort, &state, &sending, &waiting) == 8 &&
            localPort == port && state == 0x0A) {
            return waiting;
        }
    }
    return 0;
}

// Near the limit of open files the door looks at few refused callers at once
// and closes the rest at once; a newcomer at its share whose whole request
// came with its connection is not one of them: it takes an equal's place
// without a look, however many looks are taken.
TEST_F(WebServerTest, ANewcomerAtItsShareWhoseRequestHasComeTakesAnEqualsPlaceWithoutALook)
{
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto hold = Row(Method::kGet, "/test/hold", "Hold", Auth::kOpen, nullptr);
    hold.networkWork = [&entered, released](const Request&) {
        entered.set_value();
        released.wait_for(std::chrono::seconds(60));
        return Response::Text(200, "held");
    };
    WebServer::Limits limits;
    limits.threads = 1;
    limits.maxConnections = 3;
    limits.idleTime = std::chrono::seconds(120);
    StartServer({hold, Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    const auto port = server_->GetPort();
    // Two idle places of one address, and a third of another network whose
    // route holds the only network thread.
    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
        fds.push_back(Connect(port, "127.0.8.1"));
        ASSERT_EQ(Ask(fds.back(), Get("/test/open")).body, "OK");
    }
    const int holder = Connect(port, "127.0.9.1");
    fds.push_back(holder);
    SendAll(holder, Get("/test/hold"));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // More newcomers of that address, at its share, whose requests have only
    // begun than the door looks at near the limit, twice over; then one whose
    // whole request has come. All wait in the system's queue meanwhile and are
    // taken in one turn, in that order.
    for (int i = 0; i < 40; ++i) {
        fds.push_back(Connect(port, "127.0.8.1"));
        SendAll(fds.back(), "GET /test/open HTTP/1.1\r\n");
    }
    const int whole = Connect(port, "127.0.8.1");
    fds.push_back(whole);
    SendAll(whole, Get("/test/open", "Connection: close\r\n"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (WaitingToBeTaken(port) < 41 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(WaitingToBeTaken(port), 41u);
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
    files.rlim_cur = lowest + 64 <= 256 ? static_cast<rlim_t>(lowest + 64) : static_cast<rlim_t>(lowest) * 4 / 3;
    ASSERT_LE(files.rlim_cur, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    release.set_value();
    auto answer = std::async(std::launch::async, [whole] { return ReadAnswer(whole); });
    EXPECT_EQ(AwaitWithLoop(answer).body, "OK")
        << "a newcomer at its share whose request has come is not refused for the door's looks";
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(ReadAnswer(holder).body, "held");
    for (const int fd : fds) {
        ::close(fd);
    }
}

// An answer must leave at a client's rate once it has had the grace period,
// whether the program still hands it to the socket or it waits in the
// socket's queue after the last bytes were handed over (a "Connection: close"
// answer lingering): a client that takes a few bytes now and then is cut.
TEST_F(WebServerTest, AnAnswerTakenAtLessThanAClientsRateIsCut)
{
    for (const std::size_t size : {std::size_t{64 * 1024}, kDocument}) {
        SCOPED_TRACE(size);
        WebServer::Limits limits;
        limits.bodyGrace = std::chrono::seconds(1);
        limits.idleTime = std::chrono::seconds(60);
        StartServer({Document(size)}, limits);
        const int reader = SlowReader(server_->GetPort(), "127.0.8.1");
        ASSERT_GE(reader, 0);
        // About 1 KiB a second, until the server lets go or most of the
        // answer has come.
        std::size_t read = 0;
        std::array<char, 64> piece{};
        while (server_->GetConnectionCount() > 0 && read < 48 * 1024) {
            const auto got = ::recv(reader, piece.data(), piece.size(), 0);
            if (got <= 0) {
                break;
            }
            read += static_cast<std::size_t>(got);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LT(read, 48 * 1024u) << "the connection was cut";
        ::close(reader);
        server_->Stop();
    }
}

}  // namespace
}  // namespace korvan::web
