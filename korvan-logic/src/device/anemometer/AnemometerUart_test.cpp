#include "korvan-logic/device/anemometer/AnemometerUart.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/anemometer/FakeAnemometer.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace korvan {
namespace {

using kesto::UartBaudrate;
using kesto::UartParityBit;
using kesto::testing::LogCapture;

int OpenDescriptors()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (::readdir(dir) != nullptr) {
        ++count;
    }
    ::closedir(dir);
    return count;
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::string Text(const std::optional<std::vector<uint8_t>>& bytes)
{
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

termios Attributes(int fd)
{
    termios attributes{};
    ::tcgetattr(fd, &attributes);
    return attributes;
}

TEST(AnemometerUart, NonTerminalsAreRefusedWithoutLeakingTheirDescriptor)
{
    kesto::testing::TempDir dir;
    dir.WriteFile("plain", "x");
    LogCapture log;
    AnemometerUart missing(dir / "ttyUSB0");
    EXPECT_FALSE(missing.Open());
    EXPECT_TRUE(log.Contains("Failed to open device \"" + (dir / "ttyUSB0") + "\""));
    // Asking whether one is plugged in is no fault.
    log.Clear();
    EXPECT_FALSE(missing.Exists());
    EXPECT_FALSE(log.Contains("Failed to open device"));

    AnemometerUart plain(dir / "plain");
    const int before = OpenDescriptors();
    EXPECT_FALSE(plain.Open());
    EXPECT_FALSE(plain.Exists());
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
    EXPECT_TRUE(log.Contains("Device is not a serial port \"" + (dir / "plain") + "\""));

    // A closed port refuses everything quietly.
    log.Clear();
    EXPECT_FALSE(plain.SetBaudrate(UartBaudrate::Baud9600));
    EXPECT_FALSE(plain.SetTimeout(std::chrono::seconds(1)));
    EXPECT_FALSE(plain.SetParityBit(UartParityBit::Odd));
    EXPECT_FALSE(plain.GetBaudrate());
    EXPECT_FALSE(plain.GetParityBit());
    EXPECT_TRUE(plain.Close());
    EXPECT_EQ(log.Count(""), 0);
}

TEST(AnemometerUart, SettingsOfAnOpenPort)
{
    testing::FakeAnemometer pty;
    AnemometerUart port(pty.SlavePath());
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.Open()) << "a second open changes nothing";
    EXPECT_TRUE(port.Exists());
    EXPECT_EQ(port.GetBaudrate(), UartBaudrate::Baud1200);
    EXPECT_EQ(Attributes(port.GetFileDescriptor()).c_cc[VTIME], 10);

    const struct {
        int rate;
        UartBaudrate expected;
    } rates[] = {{230400, UartBaudrate::Baud230400}, {12345, UartBaudrate::Baud38400},
                 {921600, UartBaudrate::Baud921600}, {1200, UartBaudrate::Baud1200}};
    for (const auto& [rate, expected] : rates) {
        EXPECT_TRUE(port.SetBaudrate(static_cast<UartBaudrate>(rate)));
        EXPECT_EQ(port.GetBaudrate(), expected) << rate;
    }

    EXPECT_TRUE(port.SetTimeout(std::chrono::milliseconds(2500)));
    EXPECT_EQ(Attributes(port.GetFileDescriptor()).c_cc[VTIME], 25);
    // A pseudo-terminal always runs 8N1 and drops the parity bits, so only the
    // call and what it must leave alone can be checked here.
    EXPECT_TRUE(port.SetParityBit(UartParityBit::Odd));
    EXPECT_TRUE(port.GetParityBit());
    const termios odd = Attributes(port.GetFileDescriptor());
    EXPECT_EQ(odd.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(odd.c_cflag & CREAD, 0U);
    EXPECT_EQ(::cfgetospeed(&odd), static_cast<speed_t>(B1200));

    // The configured attributes come back with the next speed change.
    EXPECT_TRUE(port.SetBaudrate(UartBaudrate::Baud9600));
    EXPECT_EQ(Attributes(port.GetFileDescriptor()).c_cc[VTIME], 10);
    EXPECT_EQ(port.GetParityBit(), UartParityBit::None);
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.IsOpen());
}

TEST(AnemometerUart, ReadsJoinPiecesUpToALineFeedAndWritesDropStaleInput)
{
    testing::FakeAnemometer pty;
    AnemometerUart port(pty.SlavePath());
    ASSERT_TRUE(port.Open());
    const int master = pty.MasterFd();

    ASSERT_EQ(::write(master, "stale\n", 6), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(port.Write(Bytes("request\r\n")));
    std::thread writer([master] {
        ::write(master, "{\"a\":", 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::write(master, "1}\r\n", 4);
    });
    EXPECT_EQ(Text(port.Read(254)), "{\"a\":1}\r\n");
    writer.join();

    // A reply that stops before its line feed: nothing after a second of silence.
    LogCapture log;
    ASSERT_EQ(::write(master, "{\"a\":", 5), 5);
    EXPECT_EQ(Text(port.Read(254)), "<none>");
    EXPECT_TRUE(log.Contains("Failed to read"));
}

TEST(AnemometerUart, LargeWriteToASlowReaderArrivesWhole)
{
    testing::FakeAnemometer pty;
    AnemometerUart port(pty.SlavePath());
    ASSERT_TRUE(port.Open());
    std::string sent;
    for (int i = 0; sent.size() < 4096; ++i) {
        sent += std::to_string(i % 10);
    }
    std::string received;
    std::thread reader([&] {
        char buffer[64];
        while (received.size() < sent.size()) {
            const ssize_t n = ::read(pty.MasterFd(), buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(port.Write(Bytes(sent)));
    reader.join();
    EXPECT_EQ(received, sent);
}

void IgnoreSignal(int) {}

// A write interrupted by a signal after part of the bytes went out returns the
// part: the rest must still be sent. The reader stays away until the writer has
// filled the pseudo-terminal and been interrupted, so the first write is short.
TEST(AnemometerUart, WriteInterruptedPartwayStillSendsEveryByte)
{
    struct sigaction interrupt {};
    interrupt.sa_handler = IgnoreSignal;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;  // no restart: the blocked write returns what it wrote
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);

    testing::FakeAnemometer pty;
    AnemometerUart port(pty.SlavePath());
    ASSERT_TRUE(port.Open());
    // Far more than a pseudo-terminal holds unread.
    std::string sent;
    for (int i = 0; sent.size() < 512 * 1024; ++i) {
        sent += std::to_string(i % 10);
    }
    std::atomic<bool> done{false};
    bool result = false;
    std::promise<pthread_t> writerThread;
    std::thread writer([&] {
        writerThread.set_value(::pthread_self());
        result = port.Write(Bytes(sent));
        done = true;
    });
    const pthread_t writerId = writerThread.get_future().get();

    // Once bytes have arrived and the writer has not returned, it is inside a
    // write that cannot finish: the signal cuts it short.
    pollfd readable{pty.MasterFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30000), 1);
    ASSERT_FALSE(done);
    ::pthread_kill(writerId, SIGUSR1);

    std::string received;
    char buffer[4096];
    int idle = 0;
    while (received.size() < sent.size() && idle < 3) {
        pollfd fd{pty.MasterFd(), POLLIN, 0};
        if (::poll(&fd, 1, 1000) != 1) {
            // Quiet: either the writer gave up early or it is done.
            idle += done ? 1 : 0;
            continue;
        }
        const ssize_t n = ::read(pty.MasterFd(), buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(result);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace korvan
