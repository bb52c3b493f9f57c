/*
 * Exercises SimpleHeadUart against a pseudo-terminal, so real termios calls run without hardware.
 * The fixture hands the slave path to the port, and the tests write, read or stay idle on the
 * master side to act as the device. Settings are checked through the port's getters and directly
 * with tcgetattr, and failures through captured log text. The flag helpers are tested on a plain
 * termios structure, and the path checks use temporary files next to a terminal of their own.
 */
#include "kesto-hal/SimpleHeadUart.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-hal/UartTermios.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

// The count includes the entries "." and ".." and the descriptor opendir itself uses, so only the
// difference between two calls has meaning. Without /proc it returns 0.
int OpenDescriptorCount()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dir != nullptr && ::readdir(dir) != nullptr) {
        ++count;
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

// A pseudo-terminal pair: the port under test opens the slave path, the test plays
// the sampling head on the master side.
class Pty {
public:
    // A failed step leaves the path empty, or the master at -1, and the fixture's SetUp turns that
    // into a test failure. ptsname returns a static buffer, so the path is copied into a string.
    Pty()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            slavePath_ = ::ptsname(master_);
        }
    }
    ~Pty()
    {
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

private:
    int master_ = -1;
    std::string slavePath_;
};

class SimpleHeadUartTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running without a terminal.
    void SetUp() override
    {
        ASSERT_GE(pty_.Master(), 0);
        ASSERT_FALSE(pty_.SlavePath().empty());
    }

    // Needs an open port, since it queries the port's own descriptor.
    struct termios Live() const
    {
        struct termios live {};
        EXPECT_EQ(::tcgetattr(uart_.GetFileDescriptor(), &live), 0);
        return live;
    }

    // The order matters: uart_ is built from the path in pty_, and it is destroyed first, so the
    // port closes while the master side still exists. It is mutable because Live is const and
    // GetFileDescriptor is not.
    Pty pty_;
    mutable SimpleHeadUart uart_{pty_.SlavePath(), 3};
};

TEST_F(SimpleHeadUartTest, OpensRawAt9600WithoutParity)
{
    ASSERT_TRUE(uart_.Open());
    EXPECT_TRUE(uart_.IsOpen());
    // A second Open on an open port succeeds and changes nothing.
    EXPECT_TRUE(uart_.Open());
    EXPECT_EQ(uart_.GetReadAttempts(), 3);
    EXPECT_EQ(uart_.GetBaudrate(), UartBaudrate::Baud9600);
    EXPECT_EQ(uart_.GetParityBit(), UartParityBit::None);

    const auto live = Live();
    EXPECT_EQ(live.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(live.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(live.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(live.c_oflag & OPOST, 0u);

    // Raw: line ends pass untranslated and nothing is echoed back.
    const std::string sent = "a\r\nb\x03";
    // With the usual terminal settings the carriage return would become a newline and byte 3 would
    // raise an interrupt instead of arriving as data.
    ASSERT_EQ(::write(pty_.Master(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::optional<std::vector<uint8_t>> got;
    // Read does not wait, so the test polls: 100 tries with 5 ms pauses allow about half a second.
    for (int i = 0; i < 100 && !got; ++i) {
        got = uart_.Read(64);
        if (!got) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), sent);
    // An echo would show up as input on the master; 20 ms of silence counts as none.
    struct pollfd echo {pty_.Master(), POLLIN, 0};
    EXPECT_EQ(::poll(&echo, 1, 20), 0);
}

// Ten seconds is stored as 100 tenths in VTIME, and the 5 s limit lies well below that wait.
TEST_F(SimpleHeadUartTest, ReadWithNothingPendingGivesNoValueAtOnce)
{
    ASSERT_TRUE(uart_.Open());
    // A port read blocking would wait out the line's ten seconds of silence; a
    // busy machine delays a read that returns at once by far less.
    ASSERT_TRUE(uart_.SetTimeout(10s));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(uart_.Read(16));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Each speed goes out through ToSpeed and comes back through FromSpeed, so a wrong entry in one of
// the tables shows. 9600 comes last because the port starts there, and a setter without effect
// would otherwise pass that case.
TEST_F(SimpleHeadUartTest, SwitchesSpeedAndReadsItBack)
{
    ASSERT_TRUE(uart_.Open());
    for (auto rate : {UartBaudrate::Baud1200, UartBaudrate::Baud57600, UartBaudrate::Baud115200,
                      UartBaudrate::Baud230400, UartBaudrate::Baud576000, UartBaudrate::Baud921600,
                      UartBaudrate::Baud38400, UartBaudrate::Baud9600}) {
        EXPECT_TRUE(uart_.SetBaudrate(rate));
        EXPECT_EQ(uart_.GetBaudrate(), rate) << static_cast<int>(rate);
    }
    // A speed outside the table falls back to 38400.
    EXPECT_TRUE(uart_.SetBaudrate(static_cast<UartBaudrate>(4800)));
    EXPECT_EQ(uart_.GetBaudrate(), UartBaudrate::Baud38400);
}

TEST_F(SimpleHeadUartTest, ParityReachesTheTerminal)
{
    ASSERT_TRUE(uart_.Open());
    ASSERT_TRUE(uart_.SetBaudrate(UartBaudrate::Baud57600));
    // Clearing parity is accepted by every terminal and keeps the earlier speed.
    EXPECT_TRUE(uart_.SetParityBit(UartParityBit::None));
    EXPECT_EQ(uart_.GetParityBit(), UartParityBit::None);
    EXPECT_EQ(uart_.GetBaudrate(), UartBaudrate::Baud57600);

    // A pseudo-terminal always runs 8N1 and refuses a parity: the failure is reported
    // and the port stays open with its previous attributes in effect.
    testing::LogCapture log;
    const bool accepted = uart_.SetParityBit(UartParityBit::Even);
    // The result must agree with what the terminal reports, which holds whether the platform takes
    // the parity or refuses it.
    EXPECT_EQ(accepted, uart_.GetParityBit() == UartParityBit::Even);
    if (!accepted) {
        EXPECT_TRUE(log.Contains("Could not set uart attributes."));
        EXPECT_TRUE(uart_.IsOpen());
        EXPECT_EQ(uart_.GetBaudrate(), UartBaudrate::Baud57600);
    }
}

// Runs the steps in sequence on one structure, so each check also covers the flags left by the
// step before.
TEST(UartTermios, ParityFlags)
{
    struct termios attributes {};
    uart::MakeRaw(attributes);
    EXPECT_EQ(uart::ParityOf(attributes), UartParityBit::None);

    uart::SetParity(attributes, UartParityBit::Even);
    EXPECT_EQ(uart::ParityOf(attributes), UartParityBit::Even);
    EXPECT_EQ(attributes.c_cflag & PARODD, 0u);
    uart::SetParity(attributes, UartParityBit::Odd);
    EXPECT_EQ(uart::ParityOf(attributes), UartParityBit::Odd);
    // The value 7 matches no case in SetParity, so the odd setting from the previous step must
    // survive.
    uart::SetParity(attributes, static_cast<UartParityBit>(7));
    EXPECT_EQ(uart::ParityOf(attributes), UartParityBit::Odd);
    // Clearing parity leaves the odd flag where it was.
    uart::SetParity(attributes, UartParityBit::None);
    EXPECT_EQ(uart::ParityOf(attributes), UartParityBit::None);
    EXPECT_EQ(attributes.c_cflag & PARENB, 0u);
    EXPECT_NE(attributes.c_cflag & PARODD, 0u);
    // Even has to clear the odd flag that None left behind, or the parity would read as odd.
    uart::SetParity(attributes, UartParityBit::Even);
    EXPECT_EQ(uart::ParityOf(attributes), UartParityBit::Even);

    // Opening drops any parity the port had.
    uart::MakeRaw(attributes);
    EXPECT_EQ(uart::ParityOf(attributes), UartParityBit::None);
    EXPECT_EQ(attributes.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

TEST_F(SimpleHeadUartTest, TimeoutIsStoredInTenthsOfASecond)
{
    ASSERT_TRUE(uart_.Open());
    // The cases cover truncation (99 ms is no full tenth, 150 ms is one), the cap (30 s is 300
    // tenths, stored as 255) and a negative time, stored as 0.
    const std::pair<Duration, int> cases[] = {
        {99ms, 0}, {150ms, 1}, {2550ms, 25}, {30s, 255}, {-1s, 0},
    };
    for (const auto& [timeout, vtime] : cases) {
        EXPECT_TRUE(uart_.SetTimeout(timeout));
        EXPECT_EQ(Live().c_cc[VTIME], vtime) << timeout.count();
    }
}

// The port is never opened here. Closing it still succeeds, because there is nothing left to do.
TEST_F(SimpleHeadUartTest, ClosedPortRefusesEverything)
{
    EXPECT_FALSE(uart_.SetBaudrate(UartBaudrate::Baud9600));
    EXPECT_FALSE(uart_.SetTimeout(1s));
    EXPECT_FALSE(uart_.SetParityBit(UartParityBit::Even));
    EXPECT_FALSE(uart_.GetBaudrate());
    EXPECT_FALSE(uart_.GetParityBit());
    EXPECT_FALSE(uart_.Read(1));
    EXPECT_FALSE(uart_.Write({1}));
    EXPECT_TRUE(uart_.Close());
}

TEST_F(SimpleHeadUartTest, CloseRestoresTheAttributesFoundAtOpen)
{
    // A second descriptor keeps the terminal's settings observable after the port closes.
    const int observer = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    struct termios before {};
    ASSERT_EQ(::tcgetattr(observer, &before), 0);
    // The terminal must start in line mode; if it were raw already, the comparison after Close
    // would prove nothing.
    ASSERT_NE(before.c_lflag & ICANON, 0u);

    ASSERT_TRUE(uart_.Open());
    ASSERT_TRUE(uart_.SetBaudrate(UartBaudrate::Baud115200));
    EXPECT_TRUE(uart_.Close());
    EXPECT_FALSE(uart_.IsOpen());

    struct termios after {};
    ASSERT_EQ(::tcgetattr(observer, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    ::close(observer);

    // Reopening starts again from 9600 baud.
    ASSERT_TRUE(uart_.Open());
    EXPECT_EQ(uart_.GetBaudrate(), UartBaudrate::Baud9600);
}

TEST_F(SimpleHeadUartTest, LargeWriteArrivesWholeWhileTheReaderIsSlow)
{
    ASSERT_TRUE(uart_.Open());
    std::vector<uint8_t> frame(256 * 1024);
    for (size_t i = 0; i < frame.size(); ++i) {
        // The second term shifts the pattern from block to block, so lost or swapped data cannot
        // match by chance of repetition: byte 0 is 0, while byte 256 is 1792 + 1, which is 1
        // modulo 256.
        frame[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }

    std::vector<uint8_t> received;
    std::thread reader([&] {
        // The deadline lets the thread end, and join return, even if Write gives up early.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        uint8_t chunk[1024];
        while (received.size() < frame.size() && std::chrono::steady_clock::now() < limit) {
            struct pollfd in {pty_.Master(), POLLIN, 0};
            if (::poll(&in, 1, 100) > 0) {
                const ssize_t got = ::read(pty_.Master(), chunk, sizeof(chunk));
                if (got > 0) {
                    received.insert(received.end(), chunk, chunk + got);
                }
            }
            // The pause keeps the reader behind the writer, so that Write meets a full buffer and
            // has to wait in poll.
            std::this_thread::sleep_for(100us);
        }
    });
    const bool written = uart_.Write(frame);
    // After the join only this thread touches received, so the checks below need no lock.
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), frame.size());
    EXPECT_TRUE(received == frame);
}

TEST_F(SimpleHeadUartTest, WriteFailsWhenThePortStalls)
{
    testing::LogCapture log;
    ASSERT_TRUE(uart_.Open());
    // A short limit keeps the test quick; 4 MiB is far more than the terminal buffers hold.
    uart_.SetWriteTimeout(50ms);
    // Nobody reads the other end: the buffers fill and the write must not claim success.
    EXPECT_FALSE(uart_.Write(std::vector<uint8_t>(4 * 1024 * 1024, 0x55)));
    EXPECT_TRUE(log.Contains("timed out"));
}

// Covers a regular file, a missing path and a real terminal, in that order.
TEST(SimpleHeadUartPaths, ExistsOnlyForTerminals)
{
    testing::TempDir dir;
    dir.WriteFile("plain", "x");
    const int before = OpenDescriptorCount();
    {
        testing::LogCapture log;
        SimpleHeadUart file(dir / "plain", 1);
        EXPECT_FALSE(file.Exists());
        EXPECT_TRUE(log.Contains("Device is not a serial port \"" + (dir / "plain") + "\""));
        EXPECT_FALSE(file.Open());
        EXPECT_FALSE(file.IsOpen());
    }
    // Refusing a file that is no terminal must not leave its descriptor open, in Exists or in
    // Open.
    EXPECT_EQ(OpenDescriptorCount(), before);

    testing::LogCapture log;
    SimpleHeadUart missing(dir / "missing", 1);
    EXPECT_FALSE(missing.Exists());
    EXPECT_FALSE(missing.Open());
    // Exists and Open each try the path once and log once.
    EXPECT_EQ(log.Count("Failed to open device \"" + (dir / "missing") + "\""), 2);

    Pty pty;
    SimpleHeadUart port(pty.SlavePath(), 1);
    EXPECT_TRUE(port.Exists());
    ASSERT_TRUE(port.Open());
    // On an open port the answer comes from the open state, without probing the device again.
    EXPECT_TRUE(port.Exists());
}

}  // namespace
}  // namespace kesto
