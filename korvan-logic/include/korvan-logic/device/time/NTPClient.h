#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace korvan {

// A time of the network time protocol: seconds since 1900-01-01 and the
// fraction of a second in units of 2^-32 s, in host byte order.
struct NTPTimeStamp {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;

    // The 8 big-endian bytes of a timestamp field of a packet.
    static NTPTimeStamp Read(const std::uint8_t* bytes);
    void Write(std::uint8_t* bytes) const;

    bool operator==(const NTPTimeStamp&) const = default;
};

// Asks a time server for the time in one checked exchange: an NTPv4 client
// request of 48 bytes whose transmit timestamp is 64 random bits, sent from a
// UDP socket connected to the server (the kernel drops datagrams from anyone
// else). A reply counts only with at least 48 bytes, mode 4 (server), stratum
// 1 to 15, a leap indicator other than 3 (unsynchronised) and an originate
// timestamp equal to the request's transmit timestamp; anything else is
// ignored until the 0.5 s time-out ends the wait. The result is the server's
// receive timestamp. Stateless; each call blocks its caller (name look-up plus
// at most 0.5 s).
class NTPClient {
public:
    static constexpr std::size_t kPacketSize = 48;
    static constexpr int kTimeoutMicroseconds = 500000;

    // port: 123 for real servers; tests give their own.
    static std::optional<NTPTimeStamp> GetTime(const std::string& server, std::uint16_t port = 123);

    // A dotted IPv4 address, or the first IPv4 address of a host name.
    static std::optional<in_addr> GetIpAddress(const std::string& server);
    static int OpenSocket(const std::string& server);
    // Connects socket to (address, port) and sends the request carrying transmit.
    static bool SendNTPRequest(int socket, const in_addr& address, std::uint16_t port, const NTPTimeStamp& transmit);
    // Waits up to 0.5 s for a reply that answers transmit.
    static std::optional<NTPTimeStamp> ReceiveNTPTime(int socket, const NTPTimeStamp& transmit);

    // The request datagram for a transmit timestamp.
    static std::array<std::uint8_t, kPacketSize> MakeRequest(const NTPTimeStamp& transmit);
    // Why a datagram is not a reply to transmit, or empty when it is one.
    static std::optional<std::string> CheckReply(const std::uint8_t* data, std::size_t size,
                                                 const NTPTimeStamp& transmit);
};

}  // namespace korvan
