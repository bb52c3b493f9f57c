// How clients share the web server: connections, the open calls' places and
// the turns of the hand-off.
#include "web/WebServerTestFixture.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
using servertest::Answer;
using servertest::WebServerTest;

// The index of the first of the calls to be answered, or calls.size() when
// none is within 30 s.
std::size_t FirstAnswered(std::vector<std::future<HttpAnswer>>& calls)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
                return i;
            }
        }
    }
    return calls.size();
}

// Calls of open routes hold only their share of the main loop's queue, from
// however many addresses: beyond it one is answered 503 at once, without
// waiting for the loop, and the others are served when it runs.
TEST_F(WebServerTest, OpenCallsHoldOnlyTheirShareOfTheMainLoop)
{
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    std::vector<std::future<HttpAnswer>> calls;
    for (int i = 0; i < 33; ++i) {
        const std::string source = "127.0.5." + std::to_string(i + 1);
        calls.push_back(std::async(std::launch::async, [port = server_->GetPort(), source] {
            return Exchange(port, Get("/test/open"), source.c_str());
        }));
    }
    // The loop does not run meanwhile: only the refusal can arrive.
    const std::size_t refused = FirstAnswered(calls);
    ASSERT_LT(refused, calls.size());
    EXPECT_EQ(calls[refused].get().status, 503);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i != refused) {
            EXPECT_EQ(AwaitWithLoop(calls[i]).body, "OK") << i;
        }
    }
    EXPECT_EQ(worksRun_, 32);
}

// One host gets at most its share of the open calls' places, however many
// connections it keeps busy: its call beyond the share is answered 503 at
// once and its connection stays for the next request, while another host's
// call still finds a place.
TEST_F(WebServerTest, OneHostHoldsOnlyItsShareOfTheOpenCallsAndARefusalKeepsTheConnection)
{
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    const auto port = server_->GetPort();
    std::vector<int> busy;
    std::vector<std::future<HttpAnswer>> calls;
    for (int i = 0; i < 9; ++i) {
        busy.push_back(Connect(port, "127.0.6.1"));
        ASSERT_GE(busy.back(), 0);
        calls.push_back(std::async(std::launch::async, [fd = busy.back()] {
            SendAll(fd, Get("/test/open"));
            return ReadAnswer(fd);
        }));
    }
    // The loop does not run meanwhile: only the refusal can arrive.
    const std::size_t refused = FirstAnswered(calls);
    ASSERT_LT(refused, calls.size());
    const auto refusal = calls[refused].get();
    EXPECT_EQ(refusal.status, 503);
    EXPECT_FALSE(refusal.closed);
    EXPECT_EQ(refusal.Header("connection"), "keep-alive");
    auto other = std::async(std::launch::async, [port] { return Exchange(port, Get("/test/open"), "127.0.6.2"); });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i != refused) {
            EXPECT_EQ(AwaitWithLoop(calls[i]).body, "OK") << i;
        }
    }
    EXPECT_EQ(AwaitWithLoop(other).body, "OK") << "another host's call had a place";
    auto again = std::async(std::launch::async, [fd = busy[refused]] {
        SendAll(fd, Get("/test/open"));
        return ReadAnswer(fd);
    });
    EXPECT_EQ(AwaitWithLoop(again).body, "OK") << "the refused connection serves the next request";
    EXPECT_EQ(worksRun_, 10);
    for (const int fd : busy) {
        ::close(fd);
    }
}

// The next turn goes to the host with the fewest calls waiting: a host that
// queues many calls puts only one of them before another host's call, and
// its own calls keep their order.
TEST_F(WebServerTest, TheNextTurnGoesToTheHostWithTheFewestCallsWaiting)
{
    std::vector<std::string> order;
    int answered = 0;
    const auto submit = [&](const std::string& host, const std::string& tag) {
        sync_->Submit(
            [&order, tag](core::AppComponents*) {
                order.push_back(tag);
                return Response::Text(200, tag);
            },
            tag, false, false, std::chrono::seconds(15),
            [&answered](OutgoingResponsePtr, std::exception_ptr) { ++answered; }, host);
    };
    for (const auto& [host, tag] : std::vector<std::pair<std::string, std::string>>{
             {"a", "a1"}, {"a", "a2"}, {"a", "a3"}, {"b", "b1"}, {"a", "a4"}, {"c", "c1"}}) {
        submit(host, tag);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < 6 && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3", "a4"}));
}

// One address holding its share of the connections is refused more, and
// everybody else is served as before; a connection it gives back it may open
// again.
TEST_F(WebServerTest, OnePeerHoldsOnlyItsShareOfTheConnections)
{
    WebServer::Limits limits;
    limits.maxConnectionsPerPeer = 4;
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    const auto port = server_->GetPort();
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(Connect(port, "127.0.0.2"));
        ASSERT_GE(held.back(), 0);
    }
    const int refused = Connect(port, "127.0.0.2");
    EXPECT_TRUE(PeerClosed(refused));
    ::close(refused);
    EXPECT_EQ(Call(Get("/test/open")).body, "OK");

    auto own = std::async(std::launch::async, [fd = held[0]] {
        SendAll(fd, Get("/test/open"));
        return ReadAnswer(fd);
    });
    EXPECT_EQ(AwaitWithLoop(own).body, "OK") << "the peer's own connections go on";
    ::close(held[0]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->GetConnectionCount() >= 4 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto again = std::async(std::launch::async, [port] {
        const int fd = Connect(port, "127.0.0.2");
        SendAll(fd, Get("/test/open"));
        auto answer = ReadAnswer(fd);
        ::close(fd);
        return answer;
    });
    EXPECT_EQ(AwaitWithLoop(again).body, "OK");
    for (std::size_t i = 1; i < held.size(); ++i) {
        ::close(held[i]);
    }
}

}  // namespace
}  // namespace korvan::web
