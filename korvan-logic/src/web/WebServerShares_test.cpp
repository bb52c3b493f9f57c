// How clients share the web server: connections, the open calls' places and
// the turns of the hand-off.
#include <map>

#include "web/HostShares.h"
#include "web/WebServerTestFixture.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
using servertest::Answer;
using servertest::WebServerTest;

// Waits (with a generous limit) until the server holds count connections.
bool AwaitConnections(const WebServer& server, std::size_t count)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.GetConnectionCount() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server.GetConnectionCount() >= count;
}

// A client alone gets every place of the open calls, however many connections
// it keeps busy and from however many addresses of its network: a call beyond
// the places waits for one instead of being refused, and so does another
// network's call (which place it gets: FairPlacesTest).
TEST_F(WebServerTest, OpenCallsBeyondTheirPlacesWaitForOne)
{
    std::vector<std::string> order;
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen,
                     [&order](core::AppComponents*, const Request& request) {
                         order.push_back(request.remoteAddress);
                         return Response::Text(200, "OK");
                     })});
    const auto port = server_->GetPort();
    std::vector<std::future<HttpAnswer>> calls;
    for (int i = 0; i < 40; ++i) {
        const std::string source = "127.0.5." + std::to_string(i + 1);
        calls.push_back(std::async(std::launch::async, [port, source] {
            return Exchange(port, Get("/test/open"), source.c_str());
        }));
    }
    ASSERT_TRUE(AwaitConnections(*server_, calls.size()));
    auto other = std::async(std::launch::async, [port] { return Exchange(port, Get("/test/open"), "127.0.7.1"); });
    ASSERT_TRUE(AwaitConnections(*server_, calls.size() + 1));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(AwaitWithLoop(calls[i]).status, 200) << i;
    }
    EXPECT_EQ(AwaitWithLoop(other).status, 200);
    EXPECT_EQ(order.size(), calls.size() + 1);
}

// The hand-off's places: when those of calls without a login are taken, the
// host with the most calls waiting gives its newest up to a host with fewer,
// and a kept call (a step of a login, a logged-in session's) still finds a
// place of its own.
TEST_F(WebServerTest, AHostWithTheMostCallsWaitingGivesWayAndKeptCallsKeepTheirPlaces)
{
    std::map<std::string, int> status;
    const auto submit = [&](const std::string& host, const std::string& tag, bool kept) {
        sync_->Submit([tag](core::AppComponents*) { return Response::Text(200, tag); }, tag, false, false,
                      std::chrono::seconds(15),
                      [&status, tag](OutgoingResponsePtr response, std::exception_ptr) {
                          status[tag] = response ? response->status : 0;
                      },
                      {host, host, kept ? WebSync::Place::kKept : WebSync::Place::kOrdinary});
    };
    // One runs, the others wait.
    const std::size_t unkept = WebSync::kMaxWaitingCalls - WebSync::kKeptPlaces;
    for (std::size_t i = 0; i <= unkept; ++i) {
        submit("a", "a" + std::to_string(i), false);
    }
    submit("a", "a-more", false);
    EXPECT_EQ(status["a-more"], 503) << "the host with the most waiting gives way to nobody of its own";
    submit("b", "b", false);
    EXPECT_EQ(status["a" + std::to_string(unkept)], 503) << "the newest call of the host with the most gave way";
    submit("a", "a-kept", true);
    EXPECT_EQ(status.count("a-kept"), 0u) << "a kept call waits in a place of its own";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status.size() < unkept + 4 && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(status["b"], 200);
    EXPECT_EQ(status["a-kept"], 200);
    EXPECT_EQ(status["a0"], 200);
    EXPECT_EQ(std::count_if(status.begin(), status.end(), [](const auto& entry) { return entry.second == 503; }), 2)
        << "no call gave way to the kept one";
}

// The steps of a login and the calls of a logged-in session are kept calls:
// with the places of other calls taken by the caller's own network, they are
// still served, while a call of a session opened by name only is refused, and
// so is one of a session whose login has ended.
TEST_F(WebServerTest, LoginStepsAndLoggedInSessionsKeepPlacesThatOtherCallsCannotTake)
{
    auto step = Row(Method::kPost, "/test/step", "Step", Auth::kOpen, Answer(worksRun_, "step"));
    step.handOff.loginStep = true;
    StartServer({step, Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "open")),
                 Row(Method::kGet, "/test/mine", "Mine", Auth::kBearer, Answer(worksRun_, "mine")),
                 Row(Method::kPost, "/test/logout", "Logout", Auth::kBearer,
                     [this](core::AppComponents*, const Request& request) {
                         return Response::Text(200, users_->LogOut(*request.session.id) == 0 ? "out" : "refused");
                     })});
    const auto port = server_->GetPort();
    const std::string loggedIn = BrowserSession("ada", kesto::UserType::kSysAdmin);
    ASSERT_EQ(users_->AddUser("bob", "secret-bob", kesto::UserType::kSysAdmin, "bob", "Web"), 0);
    user::SessionId opened = 0;
    ASSERT_EQ(users_->OpenLoginSession(&opened, "bob"), 0);
    const std::string nameOnly = users_->GetSessionToken(opened).value_or("");
    // The session's calls are known as logged in from its first call on.
    ASSERT_EQ(Call(Get("/test/mine", "Authorization: Bearer " + loggedIn + "\r\n")).body, "mine");
    ASSERT_EQ(Call(Get("/test/mine", "Authorization: Bearer " + nameOnly + "\r\n")).body, "mine");
    // A login that has ended keeps no place: its session is one opened by name again.
    const std::string loggedOut = BrowserSession("cyd", kesto::UserType::kSysAdmin);
    ASSERT_EQ(Call(Get("/test/mine", "Authorization: Bearer " + loggedOut + "\r\n")).body, "mine");
    ASSERT_EQ(Call(Post("/test/logout", "", "Authorization: Bearer " + loggedOut + "\r\n")).body, "out");

    const std::size_t unkept = WebSync::kMaxWaitingCalls - WebSync::kKeptPlaces;
    std::size_t filled = 0;
    for (std::size_t i = 0; i <= unkept; ++i) {
        sync_->Submit([](core::AppComponents*) { return Response::Text(200, "filler"); }, "filler", false, false,
                      std::chrono::seconds(15), [&filled](OutgoingResponsePtr, std::exception_ptr) { ++filled; },
                      {HostGroup("127.0.0.1"), "127.0.0.1"});
    }
    ASSERT_EQ(sync_->WaitingCount(), unkept);
    // Each call, one at a time: a kept one is seen waiting, a refused one answered at once.
    const auto send = [port](const std::string& request) {
        return std::async(std::launch::async, [port, request] { return Exchange(port, request, "127.0.0.1"); });
    };
    const auto waits = [this](std::future<HttpAnswer>& call, std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sync_->WaitingCount() < count && std::chrono::steady_clock::now() < end &&
               call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        return sync_->WaitingCount() == count;
    };
    auto login = send(Post("/test/step", ""));
    EXPECT_TRUE(waits(login, unkept + 1)) << "the login step found a place";
    auto mine = send(Get("/test/mine", "Authorization: Bearer " + loggedIn + "\r\n"));
    EXPECT_TRUE(waits(mine, unkept + 2)) << "the logged-in session's call found a place";
    EXPECT_EQ(send(Get("/test/mine", "Authorization: Bearer " + nameOnly + "\r\n")).get().status, 503);
    EXPECT_EQ(send(Get("/test/mine", "Authorization: Bearer " + loggedOut + "\r\n")).get().status, 503)
        << "the session logged out";
    EXPECT_EQ(send(Get("/test/open")).get().status, 503);
    EXPECT_EQ(AwaitWithLoop(login).body, "step");
    EXPECT_EQ(AwaitWithLoop(mine).body, "mine");
}

// Calls that keep the hand-off's line full do not starve the main loop's own
// idle tasks: once works have run for the loop's budget, the next batch waits
// behind them.
TEST_F(WebServerTest, AFullLineOfCallsLeavesTheLoopsIdleTasksTheirTurn)
{
    std::vector<std::string> order;
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        const std::string tag = "call" + std::to_string(i);
        sync_->Submit(
            [&order, tag](core::AppComponents*) {
                // Longer than the loop's budget for a batch.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                order.push_back(tag);
                return Response::Text(200, tag);
            },
            tag, false, false, std::chrono::seconds(15),
            [&answered](OutgoingResponsePtr, std::exception_ptr) { ++answered; }, {"n", "a"});
    }
    const auto idle = mainloop_->CreateIdleTask(
        [&order] {
            order.push_back("idle");
            return false;
        },
        kesto::IMainloop::kDefaultIdlePriority);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < 5 && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_EQ(answered, 5);
    const auto idleAt = std::find(order.begin(), order.end(), "idle");
    EXPECT_NE(idleAt, order.end());
    EXPECT_LT(idleAt - order.begin(), 4) << "the idle task ran while calls still waited";
}

// A login whose last step runs after a long part off the loop (the password
// hashed aside): the session's next call is a logged-in one and keeps its
// place while other calls fill theirs.
TEST_F(WebServerTest, TheFirstCallAfterALoginKeepsItsPlace)
{
    auto login = Row(Method::kPost, "/test/login", "Login", Auth::kBearer, [](core::AppComponents*, const Request& request) {
        return Response::OffLoop([id = *request.session.id]() -> MainLoopStep {
            return [id](core::AppComponents* components) {
                return Response::Text(components->GetUserManager()->LogIn(id, "secret-carl") == 0 ? 200 : 400, "in");
            };
        });
    });
    login.handOff.loginStep = true;
    StartServer({login, Row(Method::kGet, "/test/mine", "Mine", Auth::kBearer, Answer(worksRun_, "mine"))});
    ASSERT_EQ(users_->AddUser("carl", "secret-carl", kesto::UserType::kSysAdmin, "carl", "Web"), 0);
    user::SessionId opened = 0;
    ASSERT_EQ(users_->OpenLoginSession(&opened, "carl"), 0);
    const std::string bearer = "Authorization: Bearer " + users_->GetSessionToken(opened).value_or("") + "\r\n";
    ASSERT_EQ(Call(Post("/test/login", "", bearer)).status, 200);
    ASSERT_TRUE(users_->IsLoggedIn(opened));

    const std::size_t unkept = WebSync::kMaxWaitingCalls - WebSync::kKeptPlaces;
    for (std::size_t i = 0; i <= unkept; ++i) {
        sync_->Submit([](core::AppComponents*) { return Response::Text(200, "filler"); }, "filler", false, false,
                      std::chrono::seconds(15), [](OutgoingResponsePtr, std::exception_ptr) {},
                      {HostGroup("127.0.0.1"), "127.0.0.1"});
    }
    ASSERT_EQ(sync_->WaitingCount(), unkept);
    auto mine = std::async(std::launch::async,
                           [port = server_->GetPort(), bearer] { return Exchange(port, Get("/test/mine", bearer)); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sync_->WaitingCount() == unkept && std::chrono::steady_clock::now() < end &&
           mine.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    EXPECT_EQ(sync_->WaitingCount(), unkept + 1) << "the call found a kept place";
    EXPECT_EQ(AwaitWithLoop(mine).body, "mine");
}

// The next turn goes to the network with the fewest calls waiting, and
// within it to the address with the fewest: a neighbour that queues many
// calls puts only one of them before a colleague's call on the same network,
// and one address's calls keep their order.
TEST_F(WebServerTest, TheNextTurnGoesToTheNetworkAndThenTheAddressWithTheFewestCallsWaiting)
{
    std::vector<std::string> order;
    int answered = 0;
    const auto submit = [&](const std::string& network, const std::string& address, const std::string& tag) {
        sync_->Submit(
            [&order, tag](core::AppComponents*) {
                order.push_back(tag);
                return Response::Text(200, tag);
            },
            tag, false, false, std::chrono::seconds(15),
            [&answered](OutgoingResponsePtr, std::exception_ptr) { ++answered; }, {network, address});
    };
    const std::vector<std::tuple<std::string, std::string, std::string>> calls{
        {"n", "a", "a1"}, {"n", "a", "a2"}, {"n", "a", "a3"}, {"m", "b", "b1"}, {"n", "a", "a4"},
        {"n", "c", "c1"}, {"k", "d", "d1"}, {"n", "c", "c2"}};
    for (const auto& [network, address, tag] : calls) {
        submit(network, address, tag);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < static_cast<int>(calls.size()) && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "d1", "c1", "c2", "a2", "a3", "a4"}));
}

// With the places of calls without a login taken by one address, a colleague
// on its network still finds one (the neighbour's newest gives way); steps
// of a login from one address are kept only while it holds few kept places,
// the rest take ordinary places; a logged-in session's logout is placed
// whatever the places hold.
TEST_F(WebServerTest, PlacesAreSharedByNetworkThenAddressAndKeptOnlyForFew)
{
    std::map<std::string, int> status;
    const auto submit = [&](const std::string& network, const std::string& address, const std::string& tag,
                            WebSync::Place place = WebSync::Place::kOrdinary) {
        sync_->Submit([tag](core::AppComponents*) { return Response::Text(200, tag); }, tag, false, false,
                      std::chrono::seconds(15),
                      [&status, tag](OutgoingResponsePtr response, std::exception_ptr) {
                          status[tag] = response ? response->status : 0;
                      },
                      {network, address, place});
    };
    // One runs, the others wait: ten login steps of one address, two of them kept.
    for (int i = 0; i < 10; ++i) {
        submit("n", "step", "step" + std::to_string(i), WebSync::Place::kLoginStep);
    }
    const std::size_t unkept = WebSync::kMaxWaitingCalls - WebSync::kKeptPlaces;
    const std::size_t steps = 9 - WebSync::kKeptPerAddress;
    for (std::size_t i = 0; i < unkept - steps; ++i) {
        submit("n", "flood", "flood" + std::to_string(i));
    }
    EXPECT_TRUE(status.empty()) << "every call found a place";
    submit("n", "colleague", "colleague");
    EXPECT_EQ(status["flood" + std::to_string(unkept - steps - 1)], 503) << "the neighbour's newest gave way";
    EXPECT_EQ(status.count("colleague"), 0u) << "the colleague's call waits";
    for (std::size_t i = 0; i < steps + 2; ++i) {
        submit("o" + std::to_string(i), "o" + std::to_string(i), "other" + std::to_string(i));
    }
    EXPECT_EQ(std::count_if(status.begin(), status.end(),
                            [](const auto& entry) { return entry.first.rfind("flood", 0) == 0 && entry.second == 503; }),
              static_cast<long>(steps + 3))
        << "calls of the network with the most gave way to other networks' calls";
    // Kept places full too: a logged-in session's logout is still placed.
    for (std::size_t i = 0; i < WebSync::kKeptPlaces; ++i) {
        submit("k" + std::to_string(i), "k" + std::to_string(i), "kept" + std::to_string(i), WebSync::Place::kKept);
    }
    submit("n", "colleague", "logout", WebSync::Place::kAlways);
    EXPECT_EQ(status.count("logout"), 0u) << "the logout waits for its turn";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (status.size() < 10 + unkept + WebSync::kKeptPlaces + 4 && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(status["colleague"], 200);
    EXPECT_EQ(status["logout"], 200);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(status["step" + std::to_string(i)], 200) << i;
    }
}

// One address holding its share of the connections is refused more (told
// 503), and everybody else is served as before; a connection it gives back it
// may open again.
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
    // Refused with an answer, not a reset.
    const int refused = Connect(port, "127.0.0.2");
    const auto refusal = ReadAnswer(refused);
    EXPECT_EQ(refusal.status, 503);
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

// A client that makes one request on each new connection and closes it is
// never refused: the share counts only the connections still open, also
// while a connection that has sent a large answer still watches it leave.
TEST_F(WebServerTest, RequestsEachOnANewConnectionAreAllAnswered)
{
    WebServer::Limits limits;
    limits.maxConnectionsPerPeer = 8;
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK")),
                 Row(Method::kGet, "/test/large", "Large", Auth::kOpen,
                     [](core::AppComponents*, const Request&) { return Response::Text(200, std::string(4 << 20, 'x')); })},
                limits);
    // Several times the share each: a connection counted after its end would
    // use the share up within the first few rounds.
    constexpr int kSmall = 6 * 8;
    constexpr int kLarge = 2 * 8;
    auto answered = std::async(std::launch::async, [port = server_->GetPort()] {
        std::map<std::string, int> count;
        // As curl and Python's urllib ask: the answer ends the connection.
        for (int i = 0; i < kSmall; ++i) {
            ++count[std::to_string(Exchange(port, Get("/test/open", "Connection: close\r\n"), "127.0.0.3").status)];
        }
        for (int i = 0; i < kLarge; ++i) {
            ++count["large " + std::to_string(Exchange(port, Get("/test/large"), "127.0.0.3").status)];
        }
        return count;
    });
    EXPECT_EQ(AwaitWithLoop(answered), (std::map<std::string, int>{{"200", kSmall}, {"large 200", kLarge}}));
}

}  // namespace
}  // namespace korvan::web
