// The gateway transceiver against a loopback TCP emulator of the gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gas/testing/HostileHead.h"
#include "gas/testing/PtyHead.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/simple-head-power/SimpleHeadPower.h"

namespace korvan::gas {
namespace {

using namespace std::chrono_literals;
using testing::Hex;

// Listens on a free loopback port; the test reads the requests the transceiver
// sends and writes the gateway's replies.
class GatewayEmulator {
public:
    GatewayEmulator()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~GatewayEmulator()
    {
        if (peer_ >= 0) {
            ::close(peer_);
        }
        ::close(listener_);
    }
    std::size_t Port() const { return port_; }
    int Listener() const { return listener_; }
    void Accept() { peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
    std::string Receive(std::size_t n)
    {
        testing::FdTransceiver raw(peer_, 2000);
        return raw.Read(n);
    }
    void Reply(const std::string& bytes) { ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

private:
    int listener_ = -1;
    int peer_ = -1;
    std::size_t port_ = 0;
};

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gateway_ = std::make_shared<RawGatewayDataTransceiver>("127.0.0.1", emulator_.Port());
        emulator_.Accept();
        gateway_->SetTimeout(2000);
    }

    GatewayEmulator emulator_;
    std::shared_ptr<RawGatewayDataTransceiver> gateway_;
};

TEST_F(GatewayTest, SerialSettingsAndData)
{
    EXPECT_TRUE(gateway_->SetBaudrate(kesto::UartBaudrate::Baud115200));
    EXPECT_EQ(Hex(emulator_.Receive(5)), "00 00 C2 01 00");
    EXPECT_TRUE(gateway_->SetParityBit(kesto::UartParityBit::Even));
    EXPECT_EQ(Hex(emulator_.Receive(2)), "01 02");
    EXPECT_TRUE(gateway_->Write(std::string("\xDA\x00\xAB", 3)));
    EXPECT_EQ(Hex(emulator_.Receive(4)), "04 DA 00 AB");

    emulator_.Reply(std::string("\x00\xC2\x01\x00", 4));
    EXPECT_EQ(gateway_->GetBaudrate(), kesto::UartBaudrate::Baud115200);
    EXPECT_EQ(Hex(emulator_.Receive(2)), "02 30");
    emulator_.Reply(std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(gateway_->GetBaudrate(), std::nullopt);
    emulator_.Receive(2);

    emulator_.Reply("abc");
    EXPECT_EQ(gateway_->Read(3), "abc");
}

TEST_F(GatewayTest, GpioRequests)
{
    const auto line = gateway_->GenerateGpio(2, 17);
    emulator_.Reply("\x07");
    EXPECT_TRUE(line->SetGpio(true));
    EXPECT_EQ(Hex(emulator_.Receive(4)), "06 02 11 01");
    ASSERT_TRUE(gateway_->WaitForRequests(10s));
    // A read answers with what the last read found and asks again.
    EXPECT_EQ(line->GetGpio(), std::nullopt);
    EXPECT_EQ(Hex(emulator_.Receive(4)), "05 02 11 00");
    emulator_.Reply("\x01");
    ASSERT_TRUE(gateway_->WaitForRequests(10s));
    EXPECT_EQ(line->GetGpio(), std::optional<bool>(true));
    EXPECT_EQ(Hex(emulator_.Receive(4)), "05 02 11 00");
    emulator_.Reply("\x02");
    ASSERT_TRUE(gateway_->WaitForRequests(10s));
    bool level = true;
    EXPECT_TRUE(line->GetGpio(&level));
    EXPECT_FALSE(level);
    emulator_.Receive(4);
}

// Switches asked for faster than the gateway answers replace the one still
// waiting: the last level asked for goes out, and nothing piles up.
TEST_F(GatewayTest, SwitchesNotYetSentAreReplacedByTheLatest)
{
    const auto line = gateway_->GenerateGpio(1, 2);
    EXPECT_TRUE(line->SetGpio(true));  // under way: the gateway holds its reply
    EXPECT_EQ(Hex(emulator_.Receive(4)), "06 01 02 01");
    for (int i = 0; i < 100; ++i) {
        line->SetGpio(i % 2 == 0);
    }
    emulator_.Reply("\x01");
    EXPECT_EQ(Hex(emulator_.Receive(4)), "06 01 02 00");
    emulator_.Reply("\x01");
    EXPECT_TRUE(gateway_->WaitForRequests(10s));
}

TEST_F(GatewayTest, SilentGatewayReadEndsAtTheTimeOut)
{
    gateway_->SetTimeout(150);
    kesto::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gateway_->Read(4), "");
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(140));
    // A bound on the wait, far below one socket wait per poll (about 22 s).
    EXPECT_LT(spent, std::chrono::seconds(10));
    EXPECT_TRUE(log.Contains("Failed to read 4 bytes"));

    const auto line = gateway_->GenerateGpio(4, 1);
    line->SetToInput();
    ASSERT_TRUE(gateway_->WaitForRequests(10s));
    EXPECT_FALSE(line->SetToInput());
    EXPECT_EQ(line->GetGpio(), std::nullopt);
}

// A gateway that takes its requests and answers in its own way, on a thread:
// silent, or one byte a second whatever is asked.
class MisbehavingGateway {
public:
    explicit MisbehavingGateway(bool trickle) :
        thread_([this, trickle] {
            const int peer = ::accept4(emulator_.Listener(), nullptr, nullptr, SOCK_CLOEXEC);
            char sink[512];
            auto next = std::chrono::steady_clock::now();
            while (!stop_) {
                struct pollfd in {peer, POLLIN, 0};
                if (::poll(&in, 1, 20) > 0 && ::recv(peer, sink, sizeof sink, MSG_DONTWAIT) == 0) {
                    break;
                }
                if (trickle && std::chrono::steady_clock::now() >= next) {
                    ::send(peer, "\x01", 1, MSG_NOSIGNAL);
                    next += 1s;
                }
            }
            ::close(peer);
        })
    {
    }
    ~MisbehavingGateway()
    {
        stop_ = true;
        thread_.join();
    }
    std::size_t Port() const { return emulator_.Port(); }

private:
    GatewayEmulator emulator_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The longest run of one task of the loop, from the loop's own notes on long tasks.
std::chrono::microseconds LongestTask(const kesto::testing::LogCapture& log)
{
    const std::string mark = "takes long time: ";
    std::chrono::microseconds longest{};
    for (const auto& entry : log.Entries()) {
        const auto at = entry.message.find(mark);
        if (at != std::string::npos) {
            longest = std::max(longest, std::chrono::microseconds(std::stoll(entry.message.substr(at + mark.size()))));
        }
    }
    return longest;
}

class MisbehavingGatewayTest : public ::testing::TestWithParam<bool> {};

// The head's power state machine switches and reads its lines through the gateway
// on every tick of the main loop, and a screen polls the head's state. A gateway
// that does not answer, or trickles, must cost the loop nothing: before, every
// tick waited for the gateway once per line request, up to the read time-out.
TEST_P(MisbehavingGatewayTest, NeverHoldsTheMainLoop)
{
    MisbehavingGateway misbehaving(GetParam());
    auto mainloop = std::make_shared<kesto::glib::Mainloop>();
    testing::LoopTurnMeter meter(mainloop);
    kesto::testing::LogCapture log;
    {
        auto gateway = std::make_shared<RawGatewayDataTransceiver>("127.0.0.1", misbehaving.Port());
        auto power = std::make_shared<SimpleHeadPower>(mainloop, nullptr, gateway->GenerateGpio(0, 1),
                                                       gateway->GenerateGpio(0, 2), gateway->GenerateGpio(0, 3),
                                                       std::chrono::seconds(60));
        Json::Value config;
        config["HeadCommunication"]["HeadAnswerTimeoutMilliseconds"] = 2000U;
        settings::configuration::gascontrol::HeadCommunication section(config, "SimpleHeadController",
                                                                        "HeadCommunication");
        SimpleHeadCommands commands(section, mainloop, power, gateway,
                                    std::make_shared<report::RecordingAudittrailWriter>());
        // Long, so that a single wait on the gateway stands out beyond doubt from
        // anything a busy machine does to the loop.
        gateway->SetTimeout(5000);
        power->TurnOn({});
        meter.Reset();
        int turns = 0;
        auto counter = mainloop->CreateTimerTask(
            [&turns, &commands] {
                ++turns;
                commands.GetState();
                return true;
            },
            SimpleHeadPower::kTick);
        // Counted, not timed: a dozen ticks of the state machine, each of which
        // used to ask the gateway three times.
        EXPECT_TRUE(kesto::testing::RunUntil([&turns] { return turns >= 12; }, 120s));
        // A turn that waited on the gateway takes its read time-out or more
        // (3 s and over); a busy machine stretches a plain turn far less.
        EXPECT_LT(meter.Longest(), 1s) << meter.Longest().count() << " us";
        EXPECT_LT(LongestTask(log), 1s) << LongestTask(log).count() << " us";
    }
    kesto::testing::RunUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(SilentOrTrickling, MisbehavingGatewayTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Trickling" : "Silent");
                         });

TEST(Gateway, UnreachableOrInvalidAddress)
{
    kesto::testing::LogCapture log;
    auto invalid = std::make_shared<RawGatewayDataTransceiver>("not-an-address", 1234);
    EXPECT_TRUE(log.Contains("Invalid address"));
    EXPECT_EQ(invalid->GetFileDescriptor(), -1);
    EXPECT_FALSE(invalid->Write(std::string("x")));
    EXPECT_EQ(invalid->Read(1), "");
}

}  // namespace
}  // namespace korvan::gas
