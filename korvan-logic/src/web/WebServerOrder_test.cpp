// The order of what leaves a connection: answers to requests a client sent
// at once, and a connection told to give way just as its request came.
#include "web/WebServerTestFixture.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
using servertest::Answer;
using servertest::WebServerTest;

// A body whose every 16 bytes name their own offset: a piece sent twice, lost
// or out of place shows.
std::string NumberedBody(std::size_t size)
{
    std::string body;
    body.reserve(size + 16);
    char block[17];
    for (std::size_t at = 0; at < size; at += 16) {
        std::snprintf(block, sizeof block, "%015zu\n", at);
        body.append(block, 16);
    }
    body.resize(size);
    return body;
}

// The bodies of count answers read one after another from a connection;
// bytes of the next answer that came with one are kept for it. Stops early
// when the connection ends.
std::vector<std::string> ReadBodies(int fd, std::size_t count)
{
    std::vector<std::string> bodies;
    std::string data;
    std::vector<char> chunk(256 * 1024);
    const auto more = [&] {
        const auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) {
            return false;
        }
        data.append(chunk.data(), static_cast<std::size_t>(got));
        return true;
    };
    while (bodies.size() < count) {
        std::size_t headEnd = std::string::npos;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!more()) {
                return bodies;
            }
        }
        std::string head = data.substr(0, headEnd);
        for (auto& c : head) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        const auto field = head.find("\r\ncontent-length: ");
        const std::size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 18));
        while (data.size() < headEnd + 4 + length) {
            if (!more()) {
                return bodies;
            }
        }
        bodies.push_back(data.substr(headEnd + 4, length));
        data.erase(0, headEnd + 4 + length);
    }
    return bodies;
}

// Requests sent at once are answered whole and in their order, while the
// middle answer is far larger than the socket takes at once and leaves partly
// from the thread that made it and partly as the client reads.
TEST_F(WebServerTest, RequestsSentAtOnceAreAnsweredWholeAndInOrder)
{
    const std::string big = NumberedBody(24 * 1024 * 1024 + 5);
    StartServer({Row(Method::kGet, "/test/first", "First", Auth::kOpen, Answer(worksRun_, "first")),
                 Row(Method::kGet, "/test/big", "Big", Auth::kOpen, Answer(worksRun_, big)),
                 Row(Method::kGet, "/test/third", "Third", Auth::kOpen, Answer(worksRun_, "third"))});
    auto exchange = std::async(std::launch::async, [port = server_->GetPort()] {
        const int fd = Connect(port);
        SendAll(fd, Get("/test/first") + Get("/test/big") + Get("/test/third") + Get("/test/first"));
        auto bodies = ReadBodies(fd, 4);
        ::close(fd);
        return bodies;
    });
    const auto bodies = AwaitWithLoop(exchange);
    ASSERT_EQ(bodies.size(), 4U);
    EXPECT_EQ(bodies[0], "first");
    EXPECT_EQ(bodies[1].size(), big.size());
    EXPECT_TRUE(bodies[1] == big) << "the large answer came torn";
    EXPECT_EQ(bodies[2], "third");
    EXPECT_EQ(bodies[3], "first");
}

// At the cap of connections, a new one makes the connection that waited
// longest give way; that word comes from another connection's turn and may
// find the one it names already holding its request. Either it serves that
// request, or it closes without running it: a work that ran is answered.
// The request and the newcomer meet in one turn of the single network
// thread, which a route holds meanwhile; when the newcomer comes first, the
// word to give way is heard before the request is looked at.
TEST_F(WebServerTest, AConnectionToldToGiveWayAsItsRequestCameServesItOrRunsNothing)
{
    for (const bool requestFirst : {true, false}) {
        SCOPED_TRACE(requestFirst ? "the request came first" : "the newcomer came first");
        std::promise<void> entered;
        std::promise<void> release;
        auto held = release.get_future().share();
        auto hold = Row(Method::kGet, "/test/hold", "Hold", Auth::kOpen, nullptr);
        hold.networkWork = [&entered, held](const Request&) {
            entered.set_value();
            held.wait_for(std::chrono::seconds(60));
            return Response::Text(200, "held");
        };
        auto drain = Row(Method::kGet, "/test/drain", "Drain", Auth::kOpen, [](core::AppComponents*, const Request&) {
            return Response::Text(200, "drained");
        });
        WebServer::Limits limits;
        limits.threads = 1;
        limits.maxConnections = 2;
        worksRun_ = 0;
        StartServer({hold, drain, Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))},
                    limits);
        const auto port = server_->GetPort();
        const int waiter = Connect(port, "127.0.8.1");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server_->GetConnectionCount() < 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The holder's connection ends with its answer: the waiter is the one
        // that has waited longest, and the only one waiting.
        const int holder = Connect(port, "127.0.8.2");
        SendAll(holder, Get("/test/hold", "Connection: close\r\n"));
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        int newcomer = -1;
        if (requestFirst) {
            SendAll(waiter, Get("/test/open"));
            newcomer = Connect(port, "127.0.8.3");
        } else {
            newcomer = Connect(port, "127.0.8.3");
            SendAll(waiter, Get("/test/open"));
        }
        release.set_value();
        EXPECT_EQ(ReadAnswer(holder).body, "held");
        auto waited = std::async(std::launch::async, [waiter] { return ReadAnswer(waiter); });
        const auto answer = AwaitWithLoop(waited);
        for (const int fd : {waiter, holder, newcomer}) {
            ::close(fd);
        }
        while (server_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A work the waiter's request started runs before a later one.
        EXPECT_EQ(Call(Get("/test/drain")).body, "drained");
        if (answer.closed) {
            EXPECT_EQ(worksRun_.load(), 0) << "the request's work ran, and its answer was lost";
        } else {
            EXPECT_EQ(answer.body, "OK");
            EXPECT_EQ(worksRun_.load(), 1);
        }
        server_->Stop();
        server_.reset();
    }
}

// After an answer that ends the connection the server reads and drops what
// the client still sends for a moment, and then lets the connection go, also
// when the client keeps its end open: a connection no longer waiting for a
// request cannot give way to a new one, and enough of them would keep every
// other client out.
TEST_F(WebServerTest, AConnectionEndedByItsAnswerGoesAMomentLaterThoughTheClientStays)
{
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    const int fd = Connect(server_->GetPort());
    EXPECT_EQ(Ask(fd, Get("/test/open", "Connection: close\r\n")).body, "OK");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server_->GetConnectionCount(), 0U);
    ::close(fd);
}

}  // namespace
}  // namespace korvan::web
