/*
 * Asks an NTP server for its time with a single UDP exchange over IPv4. GetTime resolves the
 * address, opens a socket, sends a request carrying a random transmit timestamp and waits for a
 * reply that echoes it. That random value links sending to receiving: it goes into the request and
 * comes back in the originate field, where CheckReply compares it. Failures are logged and reach
 * the caller as an empty optional.
 */
#include "korvan-logic/device/time/NTPClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <sodium.h>

#include "kesto-utils/Log.h"

namespace korvan {
namespace {

constexpr std::uint8_t kClientRequestHeader = 0x23;  // leap indicator 0, version 4, mode 3 (client)
constexpr std::uint8_t kModeServer = 4;
constexpr std::uint8_t kLeapUnsynchronised = 3;
// Byte offsets of timestamps in the NTP packet. Each timestamp takes eight bytes, so the transmit
// field spans bytes 40 to 47.
constexpr std::size_t kOriginateOffset = 24;
constexpr std::size_t kReceiveOffset = 32;
constexpr std::size_t kTransmitOffset = 40;
constexpr std::size_t kBufferSize = 64;

// Owns a file descriptor and closes it on scope exit, which covers every early return in GetTime.
// Copying is deleted because two owners would close the same descriptor twice.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

NTPTimeStamp NTPTimeStamp::Read(const std::uint8_t* bytes)
{
    // Assembles a big-endian word byte by byte, so neither host byte order nor alignment of the
    // buffer matters. Each byte is widened first, because shifting a promoted int by 24 could
    // overflow into the sign bit.
    auto word = [bytes](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
    };
    return {word(0), word(4)};
}

void NTPTimeStamp::Write(std::uint8_t* bytes) const
{
    // The mirror image of Read, most significant byte first: seconds 1 becomes 0, 0, 0, 1 and
    // fraction 2147483648 becomes 128, 0, 0, 0. The caller provides eight writable bytes.
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(fraction >> (24 - 8 * i));
    }
}

std::array<std::uint8_t, NTPClient::kPacketSize> NTPClient::MakeRequest(const NTPTimeStamp& transmit)
{
    // Zero-initialised, so the fields other than the header and transmit timestamp go out as
    // zeros.
    std::array<std::uint8_t, kPacketSize> request{};
    request[0] = kClientRequestHeader;
    transmit.Write(request.data() + kTransmitOffset);
    return request;
}

// Returns a description of the problem, or nullopt when the reply is acceptable.
std::optional<std::string> NTPClient::CheckReply(const std::uint8_t* data, std::size_t size,
                                                 const NTPTimeStamp& transmit)
{
    // Has to come first: the checks below read as far as byte 31, and the caller then reads up to
    // byte 39.
    if (size < kPacketSize) {
        return "reply of " + std::to_string(size) + " bytes";
    }
    // The first byte holds leap in the top two bits and mode in the lowest three. 0xE4 gives leap
    // 3 and mode 4, while 0x24 gives leap 0 and mode 4.
    const unsigned leap = data[0] >> 6;
    const unsigned mode = data[0] & 0x07;
    const unsigned stratum = data[1];
    if (mode != kModeServer) {
        return "reply of mode " + std::to_string(mode);
    }
    if (leap == kLeapUnsynchronised) {
        return "reply of an unsynchronised server";
    }
    // In NTP, stratum 0 marks a control message rather than a time and 16 an unsynchronised
    // server.
    if (stratum < 1 || stratum > 15) {
        return "reply of stratum " + std::to_string(stratum);
    }
    if (NTPTimeStamp::Read(data + kOriginateOffset) != transmit) {
        return "reply to another request";
    }
    return std::nullopt;
}

std::optional<in_addr> NTPClient::GetIpAddress(const std::string& server)
{
    in_addr address{};
    // A dotted IPv4 literal is taken as it stands, without a resolver query.
    if (inet_pton(AF_INET, server.c_str(), &address) == 1) {
        return address;
    }
    in6_addr ipv6{};
    // IPv6 literals are refused here because the socket and the address type are IPv4.
    if (inet_pton(AF_INET6, server.c_str(), &ipv6) == 1) {
        LOG(ERROR) << "Failed to get IP address for server " << server;
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (server.empty() || getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        LOG(ERROR) << "Failed to get IP address for server " << server;
        return std::nullopt;
    }
    // The address is copied out before freeaddrinfo releases the list it points into.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

int NTPClient::OpenSocket(const std::string& /*server*/)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        LOG(ERROR) << "Failed to create socket for NTP request";
    }
    return fd;
}

bool NTPClient::SendNTPRequest(int socket, const in_addr& address, std::uint16_t port, const NTPTimeStamp& transmit)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr = address;
    // Connected, the socket only receives datagrams from the server's address and port.
    if (connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) {
        LOG(ERROR) << "Failed to sent NTP request";
        return false;
    }
    const auto request = MakeRequest(transmit);
    // A UDP datagram goes out whole or not at all, so any other count is a failure.
    if (send(socket, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        LOG(ERROR) << "Failed to sent NTP request";
        return false;
    }
    return true;
}

std::optional<NTPTimeStamp> NTPClient::ReceiveNTPTime(int socket, const NTPTimeStamp& transmit)
{
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole wait. The remaining time is recomputed on each pass, so
    // interrupted polls and ignored datagrams cannot extend it.
    const auto deadline = Clock::now() + std::chrono::microseconds(kTimeoutMicroseconds);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{socket, POLLIN, 0};
        // With less than a millisecond left, the count truncates to 0 and poll is skipped, which
        // ends in the timeout branch below.
        const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            LOG(ERROR) << "Failed to receive response from NTP server";
            return std::nullopt;
        }
        std::uint8_t reply[kBufferSize] = {};
        // MSG_DONTWAIT matters because Linux may drop a datagram after poll has reported it, for
        // instance on a bad checksum. The call then returns EAGAIN and the loop polls again
        // instead of blocking past the deadline.
        const ssize_t got = recv(socket, reply, sizeof(reply), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            // An ICMP error from the server (port unreachable) ends the wait.
            LOG(ERROR) << "Failed to receive response from NTP server: " << std::strerror(errno);
            return std::nullopt;
        }
        if (const auto problem = CheckReply(reply, static_cast<std::size_t>(got), transmit)) {
            LOG(ERROR) << "Ignored NTP " << *problem;
            // A rejected datagram does not end the wait, since the real answer may still follow.
            continue;
        }
        // The result is the moment the server received the request; no correction for network
        // delay is applied.
        return NTPTimeStamp::Read(reply + kReceiveOffset);
    }
}

std::optional<NTPTimeStamp> NTPClient::GetTime(const std::string& server, std::uint16_t port)
{
    const auto address = GetIpAddress(server);
    if (!address) {
        return std::nullopt;
    }
    const Socket socket(OpenSocket(server));
    if (socket.Get() < 0) {
        LOG(ERROR) << "Failed to open NTP socket";
        return std::nullopt;
    }
    // sodium_init returns 1 when the library is already initialised, so repeated calls pass this
    // check. It has to precede randombytes_buf.
    if (sodium_init() < 0) {
        LOG(ERROR) << "Failed to send NTP request";
        return std::nullopt;
    }
    // The server echoes this as the originate timestamp: only the answer to
    // this request carries it.
    std::uint8_t random[8];
    randombytes_buf(random, sizeof(random));
    const NTPTimeStamp transmit = NTPTimeStamp::Read(random);
    if (!SendNTPRequest(socket.Get(), *address, port, transmit)) {
        LOG(ERROR) << "Failed to send NTP request";
        return std::nullopt;
    }
    return ReceiveNTPTime(socket.Get(), transmit);
}

}  // namespace korvan
