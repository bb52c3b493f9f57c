// The boot-loader client and the firmware update against a fake boot loader on
// the far side of a pty pair.
#include <sodium.h>

#include <gtest/gtest.h>

#include <chrono>

#include "gas/testing/FakeBootloader.h"
#include "gas/testing/PtyHead.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadBootCommands.h"
#include "korvan-logic/gas/SimpleHeadUpdateController.h"

namespace korvan::gas {
namespace {

using testing::FakeBootloader;
using testing::Hex;
using Update = SimpleHeadUpdateController;

// The i * 7 part repeats every 256 bytes, so i / 2048 is added to make neighbouring pages differ:
// byte 0 of page 0 is 0, byte 0 of page 1 is 1. A page written to the wrong place therefore shows
// up in a comparison.
std::vector<std::uint8_t> Image(std::size_t size)
{
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 2048) & 0xFF);
    }
    return image;
}

Update::Digest Sha256(const std::vector<std::uint8_t>& image)
{
    Update::Digest digest{};
    crypto_hash_sha256(digest.data(), image.data(), image.size());
    return digest;
}

// Gives each test a link on the slave side of a pty, while the fake boot loader answers on the
// master side. The link is declared last, so the fixture lets go of it before the pty and the
// directory that holds its trace.
class BootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.IsOpen());
        link = std::make_shared<RawUARTDataTransceiver>(pty.SlavePath(), kesto::UartBaudrate::Baud115200, 1,
                                                        dir / "trace");
        // Differs from the 500 that the boot loader client sets, so a restored timeout can be told
        // from one left behind.
        link->SetTimeout(150);
    }

    kesto::testing::LogCapture log;
    kesto::testing::TempDir dir;
    testing::PtyPair pty;
    std::shared_ptr<RawUARTDataTransceiver> link;
};

TEST_F(BootTest, LinkSettingsForTheBootLoaderAndBack)
{
    // A pty keeps no parity of its own, so the parity is seen in the link's trace.
    {
        // The inner scope ends the client's life before the checks below, because its destructor
        // is what puts the link settings back.
        SimpleHeadBootCommands boot(link);
        EXPECT_EQ(link->GetBaudrate(), kesto::UartBaudrate::Baud57600);
        EXPECT_EQ(link->GetTimeout(), 500U);
        EXPECT_NE(dir.ReadFile("trace").find(" - SET parity to 2\n"), std::string::npos);
    }
    EXPECT_EQ(link->GetBaudrate(), kesto::UartBaudrate::Baud115200);
    EXPECT_EQ(link->GetTimeout(), 150U);
    const std::string trace = dir.ReadFile("trace");
    // The search starts at the switch to parity 2, so a parity 0 entry from before it cannot
    // satisfy the check.
    EXPECT_NE(trace.find(" - SET parity to 0\n", trace.find("SET parity to 2")), std::string::npos);
}

TEST_F(BootTest, CommandBytesOnTheWire)
{
    FakeBootloader fake(pty.Master(), 8);
    SimpleHeadBootCommands boot(link);

    // Init must also succeed when the sync byte is answered with a Nack, as that still shows a
    // boot loader is listening.
    fake.Inject(0x7F, FakeBootloader::Fault::Nack);
    EXPECT_TRUE(boot.Init());
    EXPECT_TRUE(log.Contains("Simple head bootload ready to receive commands"));
    EXPECT_EQ(boot.Get(), "3.1");
    fake.SetVersion(0x30);
    // A zero low digit is dropped: 0x30 reads as "3", not "3.0".
    EXPECT_EQ(boot.Get(), "3");

    fake.ClearReceived();
    EXPECT_TRUE(boot.ExtendedErase(3));
    // The command is followed by its complement (0x44 ^ 0xFF = 0xBB), then the page count minus
    // one, the page number in two bytes, and the XOR of those four bytes, which is 03.
    EXPECT_EQ(Hex(fake.Received()), "44 BB 00 00 00 03 03");

    fake.ClearReceived();
    ASSERT_TRUE(boot.ReadMemory(Update::kFlashStart + 2048, 256).has_value());
    // The address goes out high byte first with its XOR, 08 ^ 00 ^ 08 ^ 00 = 00. The length is
    // sent as 256 - 1 = FF, followed by its complement 00.
    EXPECT_EQ(Hex(fake.Received()), "11 EE 08 00 08 00 00 FF 00");

    fake.ClearReceived();
    EXPECT_TRUE(boot.WriteMemory(std::vector<std::uint8_t>(256, 0xAB), Update::kFlashStart));
    const std::string written = fake.Received();
    // Two command bytes, four address bytes with a checksum, then the length byte, 256 data bytes
    // and a checksum. Index 7 is thus the length byte, again sent as 255.
    ASSERT_EQ(written.size(), 2U + 5U + 258U);
    EXPECT_EQ(static_cast<std::uint8_t>(written[7]), 0xFF);
    EXPECT_EQ(fake.Flash()[255], 0xAB);

    // A refused command and a silent boot loader.
    fake.Inject(0x73, FakeBootloader::Fault::Nack);
    EXPECT_FALSE(boot.WriteUnprotect());
    EXPECT_TRUE(log.Contains("Did not receive Acknowledge"));
    fake.Inject(0x44, FakeBootloader::Fault::Silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(boot.ExtendedErase(1));
    // The lower bound sits a little under the 500 ms timeout to leave room for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_TRUE(log.Contains("Timeout occured"));
}

TEST_F(BootTest, ImageIsWrittenAndVerifiedPageByPage)
{
    FakeBootloader fake(pty.Master(), 8);
    auto update = Update(std::make_shared<SimpleHeadBootCommands>(link));
    // The last page is 100 bytes short, so padding is covered too.
    const auto image = Image(5 * 2048 - 100);
    ASSERT_TRUE(update.AcceptImage(image, Sha256(image)));
    ASSERT_EQ(update.GetPageCount(), 5U);
    ASSERT_TRUE(update.Initialize());
    ASSERT_TRUE(update.DisableWriteProtection());
    for (unsigned page = 0; page < 5; ++page) {
        ASSERT_TRUE(update.ErasePage(page));
    }
    // Counts down from 4 to 0; the decrement sits in the condition because an unsigned page is
    // never below zero. The reverse order shows that pages can be written independently of each
    // other.
    for (unsigned page = 5; page-- > 0;) {
        const auto data = update.GetImagePage(page);
        ASSERT_TRUE(update.WritePage(*data, page));
        const auto back = update.ReadPage(page);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == *data) << page;
    }
    const auto flash = fake.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));

    // A block the boot loader refuses three times: three erases, then failure.
    fake.Inject(0x31, FakeBootloader::Fault::Nack, 3);
    const int erases = fake.Count(0x44);
    EXPECT_FALSE(update.WritePage(*update.GetImagePage(2), 2));
    EXPECT_EQ(fake.Count(0x44) - erases, 3);
    EXPECT_TRUE(log.Contains("Could not write to page: 2"));

    // A corrupted read shows up as a different page.
    fake.Inject(0x11, FakeBootloader::Fault::Corrupt);
    const auto corrupted = update.ReadPage(0);
    // The read itself still succeeds, so only comparing the contents reveals the damage.
    ASSERT_TRUE(corrupted.has_value());
    EXPECT_FALSE(*corrupted == *update.GetImagePage(0));
}

TEST_F(BootTest, UncheckedImagesAndPagesAreRefusedWithoutTraffic)
{
    FakeBootloader fake(pty.Master(), 8);
    auto update = Update(std::make_shared<SimpleHeadBootCommands>(link));
    const auto image = Image(3000);
    auto wrongDigest = Sha256(image);
    wrongDigest[0] ^= 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        std::optional<Update::Digest> digest;
    };
    // The size limit is 255 * 2048 = 522240 bytes, so 522241 is one byte too many. The same
    // controller serves all cases, and page 0 must stay refused after each.
    for (const auto& c : std::vector<Case>{{"too large", Image(522241), std::nullopt},
                                           {"empty", {}, std::nullopt},
                                           {"digest differs", image, wrongDigest}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(update.AcceptImage(c.image, c.digest));
        EXPECT_FALSE(update.ErasePage(0));
        EXPECT_FALSE(update.WritePage(Update::FlashPage{}, 0));
    }
    ASSERT_TRUE(update.AcceptImage(Image(522240), std::nullopt));
    EXPECT_EQ(update.GetPageCount(), 255U);
    EXPECT_FALSE(update.ErasePage(255));
    // Page 256 would become page 0 if it were cut to eight bits before the range check.
    EXPECT_FALSE(update.ErasePage(256));
    // Nothing has reached the fake, so neither creating the client nor a refused call sends a
    // byte.
    EXPECT_EQ(fake.Received(), "");
}

}  // namespace
}  // namespace korvan::gas
