/*
 * Tests the NTP client against responders on the loopback interface of a private network
 * namespace, and against a real chronyd where one is installed. The responder runs in its own
 * thread while the test body calls GetTime, and the thread is joined before its results are read.
 * Code inside the namespace reports its findings as text, which the test then compares outside.
 * One test feeds the received times into TimeCalibrationStatus to check the whole calculation.
 */
#include "korvan-logic/device/time/NTPClient.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/NetworkNamespace.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

using korvan::NTPClient;
using korvan::NTPTimeStamp;

// The fraction 0x80000000 is half a second, so both words are non-zero and a mix-up of the two
// would show.
const NTPTimeStamp kReceive{3'900'000'000u, 0x80000000u};

// Returns a UDP socket bound to the address, or -1. Port 0 lets the kernel choose a free port,
// which PortOf then reads back.
int BoundSocket(const char* address, std::uint16_t port = 0)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        return -1;
    }
    return fd;
}

std::uint16_t PortOf(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// How the loopback responder answers one request.
struct Answer {
    const char* what;
    std::uint8_t header = 0x24;  // leap 0, version 4, mode 4
    std::uint8_t stratum = 2;
    // When false, the responder flips one bit of the echoed timestamp, the smallest possible
    // mismatch.
    bool echoOriginate = true;
    // Bytes actually sent, at most the 48 of the reply buffer.
    std::size_t size = 48;
    // Which socket the answer leaves from; kNobody reads the request and stays silent.
    enum class From { kServer, kOtherPort, kOtherAddress, kNobody } from = From::kServer;
    // Whether GetTime is expected to return a time. It defaults to false, so the cases that leave
    // it out are rejections.
    bool accepted = false;
};

// Answers one request on server as answer says, built with the client's own
// timestamp code; returns the request it saw.
std::string Respond(int server, const Answer& answer)
{
    std::uint8_t request[128] = {};
    sockaddr_in client{};
    socklen_t length = sizeof(client);
    const ssize_t got = recvfrom(server, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&client), &length);
    if (got < 0 || answer.from == Answer::From::kNobody) {
        return std::string(reinterpret_cast<char*>(request), got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    std::uint8_t reply[48] = {};
    reply[0] = answer.header;
    reply[1] = answer.stratum;
    NTPTimeStamp originate = NTPTimeStamp::Read(request + 40);
    if (!answer.echoOriginate) {
        originate.fraction ^= 1;
    }
    // The client's transmit timestamp, at byte 40 of the request, returns in the originate field
    // at byte 24 of the reply.
    originate.Write(reply + 24);
    kReceive.Write(reply + 32);
    kReceive.Write(reply + 40);
    int sender = server;
    if (answer.from == Answer::From::kOtherPort) {
        // A second socket on the same address gets another port, so the connected client socket
        // never sees this datagram.
        sender = BoundSocket("127.0.0.1");
    } else if (answer.from == Answer::From::kOtherAddress) {
        // Same port number on another loopback address, which isolates the check of the sender's
        // address. Both sockets can hold the port because their addresses differ.
        sender = BoundSocket("127.0.0.2", PortOf(server));
    }
    sendto(sender, reply, answer.size, 0, reinterpret_cast<sockaddr*>(&client), length);
    if (sender != server) {
        close(sender);
    }
    return std::string(reinterpret_cast<char*>(request), static_cast<std::size_t>(got));
}

TEST(NTPClientTest, OnlyTheServersAnswerToThisRequestCounts)
{
    using From = Answer::From;
    // The first entry is the good answer, and each later one departs from it in a single respect.
    // 0xE4 sets leap 3 but keeps version 4 and mode 4, so the leap check alone can reject it.
    const std::vector<Answer> answers = {
        {"valid", 0x24, 2, true, 48, From::kServer, true},
        {"other port", 0x24, 2, true, 48, From::kOtherPort},
        {"other address", 0x24, 2, true, 48, From::kOtherAddress},
        {"wrong originate", 0x24, 2, false, 48, From::kServer},
        {"mode 3", 0x23, 2, true, 48, From::kServer},
        {"stratum 0", 0x24, 0, true, 48, From::kServer},
        {"stratum 16", 0x24, 16, true, 48, From::kServer},
        {"leap 3", 0xE4, 2, true, 48, From::kServer},
        {"40 bytes", 0x24, 2, true, 40, From::kServer},
        {"no reply", 0x24, 2, true, 48, From::kNobody},
    };
    const auto run = kesto::testing::RunInNetworkNamespace("ip link set lo up", [&answers] {
        std::ostringstream out;
        kesto::testing::LogCapture log;
        const int server = BoundSocket("127.0.0.1");
        for (const Answer& answer : answers) {
            std::string request;
            // The responder blocks in recvfrom until GetTime sends. The socket was bound
            // beforehand, so a request sent before the thread runs waits in the queue.
            std::thread responder([&] { request = Respond(server, answer); });
            // Drops messages of earlier cases, so that the check below sees this case's messages.
            log.Clear();
            const auto time = NTPClient::GetTime("127.0.0.1", PortOf(server));
            // The thread writes request, so it has to finish before the string is read.
            responder.join();
            out << answer.what << ": " << (time ? "time" : "none");
            if (time) {
                out << (*time == kReceive ? " right" : " wrong");
            }
            out << (log.Contains("Failed to receive response from NTP server") ? " logged" : "");
            // Prints the request's size, its first byte and whether its transmit timestamp is
            // non-zero. The first byte is 0x23, shown as 35.
            out << " request " << request.size() << " " << (request.empty() ? 0 : int(std::uint8_t(request[0])))
                << " " << (request.size() == 48 && NTPTimeStamp::Read(
                                                        reinterpret_cast<const std::uint8_t*>(request.data()) + 40) !=
                                                        NTPTimeStamp{}
                               ? "random"
                               : "zero")
                << "\n";
        }
        close(server);
        return out.str();
    });
    if (!run.available) {
        GTEST_SKIP() << "no private network namespace here";
    }
    ASSERT_TRUE(run.ok) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    for (const Answer& answer : answers) {
        ASSERT_TRUE(std::getline(lines, line));
        // The accepted case reads "valid: time right request 48 35 random", a rejected one "mode
        // 3: none logged request 48 35 random". Rejections end in the timeout message because the
        // client keeps waiting after a bad reply.
        const std::string expected = std::string(answer.what) + ": " +
                                     (answer.accepted ? "time right" : "none logged") + " request 48 35 random";
        EXPECT_EQ(line, expected);
    }
}

TEST(NTPClientTest, TwoQueriesBracketedByHeadReadingsGiveAResult)
{
    const auto run = kesto::testing::RunInNetworkNamespace("ip link set lo up", [] {
        const int server = BoundSocket("127.0.0.1");
        std::string text;
        for (int query = 0; query < 2; ++query) {
            std::thread responder([&] {
                std::uint8_t request[48] = {};
                sockaddr_in client{};
                socklen_t length = sizeof(client);
                recvfrom(server, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&client), &length);
                std::uint8_t reply[48] = {0x24, 2};
                NTPTimeStamp::Read(request + 40).Write(reply + 24);
                // The two replies lie exactly 100 seconds apart with fraction 0, which makes the
                // reference interval 100000 ms.
                NTPTimeStamp{3'900'000'000u + 100u * static_cast<unsigned>(query), 0}.Write(reply + 32);
                sendto(server, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&client), length);
            });
            const auto time = NTPClient::GetTime("127.0.0.1", PortOf(server));
            responder.join();
            // A failed query writes "none", which the numeric extraction further down rejects, so
            // the test stops there.
            text += time ? std::to_string(time->seconds) + " " + std::to_string(time->fraction) + " " : "none ";
        }
        close(server);
        return text;
    });
    if (!run.available) {
        GTEST_SKIP() << "no private network namespace here";
    }
    std::istringstream in(run.output);
    korvan::TimeCalibrationStatus status(std::chrono::seconds(100), 0.25F);
    // Head readings in milliseconds, one before and one after each query. The pairs average to
    // 5010 and 105020, an interval of 100010 ms against 100000 ms, so the deviation is 0.01
    // percent and within the tolerance of 0.25.
    const std::uint64_t head[] = {5000, 5020, 105010, 105030};
    for (int query = 0; query < 2; ++query) {
        NTPTimeStamp time;
        ASSERT_TRUE(in >> time.seconds >> time.fraction) << run.output;
        status.AddHeadMeasurement(head[2 * query]);
        status.AddNtpMeasurement(time);
        status.AddHeadMeasurement(head[2 * query + 1]);
    }
    const auto result = status.GetResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->passed);
    EXPECT_NEAR(result->relativeDeviation, 0.01, 1e-9);
}

TEST(NTPClientTest, AddressesAndTimestampBytes)
{
    kesto::testing::LogCapture log;
    EXPECT_FALSE(NTPClient::GetIpAddress("::1").has_value());
    EXPECT_TRUE(log.Contains("Failed to get IP address for server ::1"));
    EXPECT_EQ(NTPClient::GetIpAddress("192.0.2.7")->s_addr, inet_addr("192.0.2.7"));
    // An empty name fails at address lookup, so no request is sent.
    EXPECT_FALSE(NTPClient::GetTime("").has_value());

    // Big-endian input: seconds 1, then a fraction whose top bit alone is set, 2147483648. Writing
    // it back has to reproduce the same bytes.
    const std::uint8_t bytes[8] = {0, 0, 0, 1, 128, 0, 0, 0};
    EXPECT_EQ(NTPTimeStamp::Read(bytes), (NTPTimeStamp{1, 2147483648u}));
    std::uint8_t written[8] = {};
    NTPTimeStamp::Read(bytes).Write(written);
    EXPECT_TRUE(std::equal(std::begin(bytes), std::end(bytes), written));
}

TEST(NTPClientTest, ARealTimeServerAnswers)
{
    // Skips on machines without the daemon, since the start command below would fail there.
    if (system("command -v chronyd >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "chronyd is not installed (Debian package chrony)";
    }
    kesto::testing::TempDir dir;
    // Its own configuration: it never touches the clock (-x), listens on a port
    // of the private namespace and keeps its files in the test's directory.
    dir.WriteFile("chrony.conf", "local stratum 10\nallow 127.0.0.1\nport 10123\ncmdport 0\nbindcmdaddress /\n"
                                 "pidfile " + (dir / "chronyd.pid") + "\n");
    // chronyd puts itself in the background, so the start command returns and the callback can
    // query it. "local stratum 10" lets it serve time without an upstream source, at a stratum
    // CheckReply accepts.
    const std::string start = "ip link set lo up && chronyd -x -f " + (dir / "chrony.conf") + " -l " +
                              (dir / "chronyd.log");
    const auto run = kesto::testing::RunInNetworkNamespace(start, [&dir] {
        std::optional<NTPTimeStamp> time;
        // chronyd answers once it has started: up to 40 tries of 0.5 s.
        for (int attempt = 0; attempt < 40 && !time; ++attempt) {
            time = NTPClient::GetTime("127.0.0.1", 10123);
        }
        // The daemon is stopped through its own pid file; a missing or unreadable pid leaves pid
        // at 0 and no signal is sent.
        std::ifstream pidFile(dir / "chronyd.pid");
        pid_t pid = 0;
        if (pidFile >> pid && pid > 0) {
            kill(pid, SIGTERM);
        }
        // "none" is turned into 0 by the final comparison, so a silent server fails the test
        // instead of making stoull throw.
        return time ? std::to_string(time->seconds) : std::string("none");
    });
    if (!run.available) {
        GTEST_SKIP() << "no private network namespace here";
    }
    ASSERT_TRUE(run.ok);
    // Seconds since 1900 of a date after 2020.
    EXPECT_GT(std::stoull(run.output == "none" ? "0" : run.output), 3'786'825'600ull) << run.output;
}

}  // namespace
