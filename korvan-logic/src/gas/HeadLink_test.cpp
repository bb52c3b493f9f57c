// The head link end to end over a pseudo-terminal: the instrument's serial
// transceiver on the slave side, a scripted head on the master side.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "gas/testing/PtyHead.h"
#include "kesto-simplehead/comm/Crc8.h"
#include "kesto-simplehead/comm/Transport.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/RawDataTransceivers.h"

namespace korvan::gas {
namespace {

using kesto::DataLink;
using kesto::Transport;
using testing::FdTransceiver;
using testing::Hex;
namespace comm = kesto::comm;

// The length is given because the second byte is zero and would end the string. The third byte is
// the checksum of the first two, as the Crc8 test shows.
const std::string kAck("\xAC\x00\xCA", 3);
const std::string kNak("\x53\x00\x4B", 3);

// A data-link packet as the wire carries it.
std::string Packet(const std::string& payload)
{
    // The header is a marker, the length and a checksum over both. A payload that is not empty
    // follows with its own checksum, so "abc" makes 3 + 3 + 1 = 7 bytes and an empty payload 3.
    std::string packet{'\xDA', static_cast<char>(payload.size())};
    packet += static_cast<char>(comm::CalculateCrc8(packet));
    if (!payload.empty()) {
        packet += payload;
        packet += static_cast<char>(comm::CalculateCrc8(payload));
    }
    return packet;
}

// Test data that differs by seed and by position. The multiple of 31 repeats after 256 bytes, and
// the i / 251 term shifts it: with seed 1, byte 0 is 7 and byte 256 is 8. Segments in the wrong
// place therefore show up in a comparison.
std::string Pattern(std::size_t n, unsigned seed = 1)
{
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// Holds both ends of the line. The app members are the instrument's transceiver, data link and
// transport on the slave side; the head members are the same layers on the master side, so a test
// can script raw bytes, packets or whole messages.
class HeadLinkTest : public ::testing::Test {
protected:
    // Generous for a busy machine: while bytes flow no read waits this long.
    static constexpr unsigned kTimeout = 2000;

    void SetUp() override
    {
        // A fatal failure here skips the test body, so no test runs on a terminal that did not
        // open.
        ASSERT_TRUE(pty_.IsOpen());
        Connect(kTimeout);
    }

    // Rebuilds the three layers from the transceiver up, as each holds the one below. Tests of
    // silence call it again with a short timeout so that they do not wait two seconds per read.
    void Connect(unsigned timeout, int maxSendAttempts = 8)
    {
        app_ = std::make_shared<RawUARTDataTransceiver>(pty_.SlavePath(), kesto::UartBaudrate::Baud115200, 1,
                                                        dir_ / "trace.txt");
        app_->SetTimeout(timeout);
        appLink_ = std::make_shared<DataLink>(app_, maxSendAttempts);
        appTransport_ = std::make_shared<Transport>(appLink_);
    }

    // Runs the head's part on its own thread while the instrument's side blocks.
    template <class F>
    auto Head(F script)
    {
        // The async policy is needed: a deferred script would start at get(), while the
        // instrument's side is already blocked waiting for it.
        return std::async(std::launch::async, script);
    }

    kesto::testing::TempDir dir_;
    testing::PtyPair pty_;
    std::shared_ptr<FdTransceiver> headRaw_ = std::make_shared<FdTransceiver>(pty_.Master(), kTimeout);
    std::shared_ptr<DataLink> headLink_ = std::make_shared<DataLink>(headRaw_, 8);
    Transport headTransport_{headLink_};
    std::shared_ptr<RawUARTDataTransceiver> app_;
    std::shared_ptr<DataLink> appLink_;
    std::shared_ptr<Transport> appTransport_;
};

TEST(Crc8, CatalogueValues)
{
    EXPECT_EQ(comm::CalculateCrc8("123456789"), 0xF7);
    EXPECT_EQ(comm::CalculateCrc8(std::string("\xAC\x00", 2)), 0xCA);
    EXPECT_EQ(comm::CalculateCrc8(std::string("\x53\x00", 2)), 0x4B);
    // An empty string has no check byte and is invalid. A valid one carries the checksum of the
    // bytes before it at its end.
    EXPECT_FALSE(comm::IsCrc8Valid(""));
    EXPECT_TRUE(comm::IsCrc8Valid(kAck));
}

TEST_F(HeadLinkTest, PacketsOnTheWireAndTheTrace)
{
    auto head = Head([this] {
        const std::string empty = headRaw_->Read(3);
        headRaw_->Write(kAck);
        const std::string abc = headRaw_->Read(7);
        headRaw_->Write(kAck);
        return Hex(empty) + " | " + Hex(abc);
    });
    EXPECT_EQ(appLink_->SendOverDataLink(""), comm::kSuccess);
    EXPECT_EQ(appLink_->SendOverDataLink("abc"), comm::kSuccess);
    EXPECT_EQ(head.get(), "DA 00 AB | DA 03 F8 61 62 63 E2");

    // A length of 256 does not fit into the packet's one length byte, so the payload is refused.
    EXPECT_EQ(appLink_->SendOverDataLink(std::string(256, 'x')), comm::kPayloadTooLarge);
    // Written directly to the transceiver, because the trace is made there and lists the bytes as
    // they go out.
    app_->Write(std::string("\xDA\x00\xAB", 3));
    std::ifstream trace(dir_ / "trace.txt");
    std::string line;
    bool found = false;
    while (std::getline(trace, line)) {
        found = found || line.ends_with(" - TX (3): 0xda 0x00 0xab");
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(headRaw_->Read(1), "\xDA");
}

TEST_F(HeadLinkTest, DamagedPacketsAreRefusedAndRepeated)
{
    // Head to instrument: a damaged payload check is answered with NAK; the
    // repetition is acknowledged and delivered.
    std::string damaged = Packet("hello");
    // Flips one bit of the payload's checksum. The header stays valid, so the packet is read to
    // its end and refused there.
    damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
    auto head = Head([this, damaged] {
        // Two bytes that start no packet go first and must be skipped.
        headRaw_->Write(std::string("\x00\xFF", 2) + damaged);
        const std::string nak = headRaw_->Read(3);
        headRaw_->Write(Packet("hello"));
        return nak + headRaw_->Read(3);
    });
    std::string payload;
    EXPECT_EQ(appLink_->ReceiveOverDataLink(&payload), comm::kSuccess);
    EXPECT_EQ(payload, "hello");
    EXPECT_EQ(Hex(head.get()), "53 00 4B AC 00 CA");

    // Instrument to head: a NAK makes the instrument send the packet again.
    auto nakOnce = Head([this] {
        const std::string first = headRaw_->Read(Packet("again").size());
        headRaw_->Write(kNak);
        const std::string second = headRaw_->Read(Packet("again").size());
        headRaw_->Write(kAck);
        return first == second && first == Packet("again");
    });
    EXPECT_EQ(appLink_->SendOverDataLink("again"), comm::kSuccess);
    EXPECT_TRUE(nakOnce.get());
}

TEST_F(HeadLinkTest, SilentHeadGetsResynchronisationThenNoConnection)
{
    Connect(100);
    EXPECT_EQ(appLink_->SendOverDataLink("q"), comm::kNoConnection);
    // Everything the instrument wrote is waiting on the master side.
    headRaw_->SetTimeout(200);
    // Asks for one byte more than expected: 2 * 5 for the two packets, 256 zero bytes and 1. The
    // read then runs to its timeout, and a surplus byte would show in the comparison.
    const std::string wire = headRaw_->Read(2 * Packet("q").size() + 16 * 16 + 1);
    EXPECT_EQ(Hex(wire), Hex(Packet("q") + std::string(256, '\0') + Packet("q")));
}

// A send cut short by its caller (the deadline moved to now) leaves the one
// packet already written and nothing else: no zero bytes and no second copy for a
// head that comes back later to answer a command reported as failed.
TEST_F(HeadLinkTest, ASendPastItsDeadlineWritesNothingMore)
{
    Connect(100);
    // The deadline has passed before the send begins, so the wait for the acknowledgement ends at
    // once.
    app_->SetReadDeadline(kesto::IRawDataTransceiver::Clock::now());
    EXPECT_EQ(appLink_->SendOverDataLink("q"), comm::kNoConnection);
    app_->SetReadDeadline(std::nullopt);
    headRaw_->SetTimeout(200);
    const std::string wire = headRaw_->Read(2 * Packet("q").size() + 16 * 16 + 1);
    EXPECT_EQ(Hex(wire), Hex(Packet("q")));
}

TEST_F(HeadLinkTest, DataPacketDuringAcknowledgementWaitIsKept)
{
    const std::string answer = "answer";
    auto head = Head([this, answer] {
        headRaw_->Read(Packet("cmd").size());
        // The head sends its own data instead of the acknowledgement, then answers
        // the resynchronisation.
        headRaw_->Write(Packet(std::string{'\xDA', '\x05'} + answer));
        // The instrument acknowledges the data packet although it is itself waiting for an
        // acknowledgement. It then sends zero bytes, and the head's acknowledgement after 16 of
        // them completes the send without a second copy of the command.
        const std::string ack = headRaw_->Read(3);
        headRaw_->Read(16);
        headRaw_->Write(kAck);
        return ack;
    });
    EXPECT_EQ(appLink_->SendOverDataLink("cmd"), comm::kSuccess);
    EXPECT_EQ(head.get(), kAck);
    std::string message;
    // The head sends nothing more, so this message can come just from the packet kept during the
    // send.
    EXPECT_EQ(appTransport_->ReceiveOverTransport(&message), comm::kSuccess);
    EXPECT_EQ(message, answer);
}

TEST_F(HeadLinkTest, StrayAcknowledgementsAreSkipped)
{
    auto head = Head([this] {
        // No send is under way, so the acknowledgement and the refusal in front answer nothing.
        // They are passed over, and the packet behind them is acknowledged as usual.
        headRaw_->Write(kAck + kNak + Packet(std::string("\xDA\x01", 2) + "late"));
        return headRaw_->Read(3);
    });
    std::string message;
    EXPECT_EQ(appTransport_->ReceiveOverTransport(&message), comm::kSuccess);
    EXPECT_EQ(message, "late");
    EXPECT_EQ(head.get(), kAck);
}

TEST_F(HeadLinkTest, SegmentsCarryCounterLengthAndIndex)
{
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(appTransport_->SendOverTransport(""), comm::kSuccess);  // empty: nothing sent, counter moves
    }
    ASSERT_EQ(appTransport_->GetCounter(), 7);
    // 600 bytes go out as segments of 250, 250 and 100. Each starts with five bytes: the marker,
    // the counter 7, the total length with its low byte first (600 is 0x0258, so 58 02) and the
    // index. The last packet is thus 5 + 100 = 105 bytes long.
    const std::string message = Pattern(600);
    auto head = Head([this] {
        std::vector<std::string> packets(3);
        for (auto& packet : packets) {
            headLink_->ReceiveOverDataLink(&packet);
        }
        return packets;
    });
    EXPECT_EQ(appTransport_->SendOverTransport(message), comm::kSuccess);
    const auto packets = head.get();
    EXPECT_EQ(Hex(packets[0].substr(0, 5)), "6D 07 58 02 00");
    EXPECT_EQ(Hex(packets[1].substr(0, 5)), "6D 07 58 02 01");
    EXPECT_EQ(Hex(packets[2].substr(0, 5)), "6D 07 58 02 02");
    EXPECT_EQ(packets[2].size(), 105U);
    EXPECT_EQ(packets[0].substr(5) + packets[1].substr(5) + packets[2].substr(5), message);
}

TEST_F(HeadLinkTest, WholeMessagesTravelBothWays)
{
    // The sizes sit on the limits. With the two-byte head of the single form, 253 bytes fill a
    // 255-byte payload, and 254 need segments. 64000 bytes are 256 segments of 250, which uses up
    // the one-byte index from 0 to 255.
    for (const std::size_t size : {253U, 254U, 600U, 64000U}) {
        SCOPED_TRACE(size);
        const std::string out = Pattern(size, 3);
        auto head = Head([this] {
            std::string message;
            const auto result = headTransport_.ReceiveOverTransport(&message);
            return result == comm::kSuccess ? message : std::string("failed");
        });
        EXPECT_EQ(appTransport_->SendOverTransport(out), comm::kSuccess);
        // Compared inside EXPECT_TRUE so that a failure does not print up to 64000 bytes.
        EXPECT_TRUE(head.get() == out);

        const std::string back = Pattern(size, 5);
        auto reply = Head([this, back] { return headTransport_.SendOverTransport(back); });
        std::string message;
        EXPECT_EQ(appTransport_->ReceiveOverTransport(&message), comm::kSuccess);
        EXPECT_TRUE(message == back);
        EXPECT_EQ(reply.get(), comm::kSuccess);
    }
    EXPECT_EQ(appTransport_->SendOverTransport(std::string(64001, 'x')), comm::kPayloadTooLarge);
}

TEST_F(HeadLinkTest, SegmentsInAnyOrderAndRepeated)
{
    const std::string message = Pattern(600, 9);
    auto segment = [&](int index) {
        std::string packet{'\x6D', '\x2A', '\x58', '\x02', static_cast<char>(index)};
        // For index 2 substr starts at 500 and returns the 100 bytes that are left, so the last
        // segment is short as it should be.
        return packet + message.substr(static_cast<std::size_t>(index) * 250, 250);
    };
    auto head = Head([&] {
        // Segment 1 comes first and twice. The repeat must not count as a new segment, or the
        // message would be taken as complete too early.
        for (const int index : {1, 1, 0, 2}) {
            headLink_->SendOverDataLink(segment(index));
        }
    });
    std::string received;
    EXPECT_EQ(appTransport_->ReceiveOverTransport(&received), comm::kSuccess);
    head.get();
    EXPECT_TRUE(received == message);
}

TEST_F(HeadLinkTest, KeptPacketThatIsAWholeMessageIsReturnedAtOnce)
{
    auto head = Head([this] {
        // Announces 600 bytes but brings the first 250, and then another message with the next
        // counter begins. The first receive reports the loss, and the packet that revealed it is
        // kept.
        headLink_->SendOverDataLink(std::string("\x6D\x07\x58\x02\x00", 5) + Pattern(250));
        headLink_->SendOverDataLink(std::string("\xDA\x08", 2) + "next");
    });
    std::string message;
    EXPECT_EQ(appTransport_->ReceiveOverTransport(&message), comm::kPackageLoss);
    head.get();
    // Nothing more comes: the kept packet alone completes the next receive.
    EXPECT_EQ(appTransport_->ReceiveOverTransport(&message), comm::kSuccess);
    EXPECT_EQ(message, "next");
}

TEST_F(HeadLinkTest, ForgedSegmentsAreIllFormatted)
{
    struct Case {
        const char* name;
        std::vector<std::string> packets;
    };
    const std::string data250 = Pattern(250);
    // Lengths have their low byte first: 58 02 is 600, 00 FA is 64000 and 01 FA is 64001, one
    // above the limit. A total of 600 allows the indexes 0 to 2, with shares of 250, 250 and 100
    // bytes, so index 3, a last segment of 250 and a middle one of 2 are wrong. The changed total
    // of 64000 would be valid alone but contradicts the 600 before it.
    const std::vector<Case> cases{
        {"index beyond the count", {std::string("\x6D\x01\x58\x02\x03", 5) + data250}},
        {"segment longer than its share",
         {std::string("\x6D\x02\x58\x02\x00", 5) + data250, std::string("\x6D\x02\x58\x02\x02", 5) + data250}},
        {"short middle segment", {std::string("\x6D\x03\x58\x02\x01", 5) + "xy"}},
        {"total changes between segments",
         {std::string("\x6D\x04\x58\x02\x00", 5) + data250, std::string("\x6D\x04\x00\xFA\x01", 5) + data250}},
        {"total beyond the largest message", {std::string("\x6D\x05\x01\xFA\x00", 5) + data250}},
        {"short first packet", {std::string("\x6D\x06\x58", 3)}},
        {"unknown form", {std::string("\x42\x07", 2) + "abc"}},
        {"single form without data", {std::string("\xDA\x08", 2)}},
    };
    // The cases share one link, and each uses its own counter value, so the segments of one case
    // cannot be taken for those of the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = Head([this, &c] {
            for (const auto& packet : c.packets) {
                headLink_->SendOverDataLink(packet);
            }
        });
        std::string message;
        EXPECT_EQ(appTransport_->ReceiveOverTransport(&message), comm::kIllFormattedData);
        head.get();
        EXPECT_LE(message.size(), 600U);
    }
}

TEST_F(HeadLinkTest, MessageLongerThanTheCallerTakesIsRefused)
{
    auto head = Head([this] { headTransport_.SendOverTransport(Pattern(200)); });
    std::string message;
    // The caller takes 100 bytes and the message has 200. It is refused as a whole, and the
    // caller's string stays empty instead of getting the first part.
    EXPECT_EQ(appTransport_->ReceiveOverTransport(&message, 100), comm::kPayloadTooLarge);
    head.get();
    EXPECT_TRUE(message.empty());
}

}  // namespace
}  // namespace korvan::gas
