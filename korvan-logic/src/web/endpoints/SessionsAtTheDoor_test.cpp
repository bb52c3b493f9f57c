// Logged-in sessions at the web server's door, through the real routes.
#include <array>
#include <future>

#include <poll.h>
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
};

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

}  // namespace
}  // namespace korvan::web
