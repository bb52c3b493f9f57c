#include "korvan-logic/web/WebSocketListener.h"

#include <glib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvan::web {
namespace {

void Pump()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// What the server's socket side did: frames written, close asked.
struct Socket {
    std::vector<std::string> written;
    int closes = 0;
};

std::shared_ptr<WebSocketListener> Opened(Socket& socket, std::vector<std::string>& received)
{
    auto listener = WebSocketListener::Create();
    listener->SetMessageReceivedCallback([&received](std::string text) { received.push_back(std::move(text)); });
    listener->GetChannel()->OnOpened([&socket](std::string text) { socket.written.push_back(std::move(text)); },
                                     [&socket] { ++socket.closes; });
    Pump();
    return listener;
}

// Messages that complete faster than the main loop takes them are all
// delivered, in order, each once; sending goes to the socket's writer.
TEST(WebSocketListener, MessagesArrivingTogetherAreDeliveredInOrderEachOnce)
{
    Socket socket;
    std::vector<std::string> received;
    const auto listener = Opened(socket, received);
    ASSERT_TRUE(listener->IsOpen());
    std::thread network([channel = listener->GetChannel()] {
        for (const char* text : {"first", "second", "third"}) {
            channel->OnMessage(text);
        }
    });
    network.join();
    Pump();
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(listener->SendMessage("request\r\n"));
    EXPECT_EQ(socket.written, std::vector<std::string>{"request\r\n"});
}

// A gone socket sends nothing and delivers nothing; a released listener is
// never called from the network side.
TEST(WebSocketListener, AClosedOrReleasedLinkIsQuiet)
{
    Socket socket;
    std::vector<std::string> received;
    auto listener = Opened(socket, received);
    int closed = 0;
    listener->SetClosedCallback([&closed] { ++closed; });
    const auto channel = listener->GetChannel();
    channel->OnClosed("peer left");
    channel->OnMessage("late");
    Pump();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(listener->IsOpen());
    EXPECT_FALSE(listener->SendMessage("request\r\n"));
    EXPECT_TRUE(socket.written.empty());
    EXPECT_TRUE(received.empty());

    Socket other;
    listener = Opened(other, received);
    const auto second = listener->GetChannel();
    second->OnMessage("pending");
    listener.reset();
    EXPECT_EQ(other.closes, 1) << "releasing the link closes its socket";
    second->OnMessage("after");
    second->OnClosed("gone");
    Pump();
    EXPECT_TRUE(received.empty());
}

// A browser that sends faster than the main loop takes its messages is cut
// off instead of being buffered without end.
TEST(WebSocketListener, AFloodIsCutOff)
{
    Socket socket;
    std::vector<std::string> received;
    const auto listener = Opened(socket, received);
    for (std::size_t i = 0; i < WebSocketListener::kMaxWaitingMessages + 5; ++i) {
        listener->GetChannel()->OnMessage("m");
    }
    EXPECT_GE(socket.closes, 1);
    Pump();
    EXPECT_EQ(received.size(), WebSocketListener::kMaxWaitingMessages);
}

}  // namespace
}  // namespace korvan::web
