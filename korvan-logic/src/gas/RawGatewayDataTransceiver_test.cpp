// The gateway transceiver against a loopback TCP emulator of the gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "gas/testing/PtyHead.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/gas/RawDataTransceivers.h"

namespace korvan::gas {
namespace {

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
    emulator_.Reply("\x01");
    EXPECT_EQ(line->GetGpio(), std::optional<bool>(true));
    EXPECT_EQ(Hex(emulator_.Receive(4)), "05 02 11 00");
    emulator_.Reply("\x02");
    bool level = true;
    EXPECT_TRUE(line->GetGpio(&level));
    EXPECT_FALSE(level);
    emulator_.Receive(4);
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
    EXPECT_FALSE(line->SetToInput());
    EXPECT_EQ(line->GetGpio(), std::nullopt);
}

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
