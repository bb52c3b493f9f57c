/*
 * Turns a peer address into the text of its network by parsing it with inet_pton, first as IPv4,
 * then as IPv6, and printing the leading bytes back.
 */
#include "web/HostShares.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace korvan::web {

std::string HostGroup(const std::string& address)
{
    std::array<unsigned char, 16> bytes{};
    const unsigned char* v4 = nullptr;
    if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
        v4 = bytes.data();
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
        constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(kMapped.begin(), kMapped.end(), bytes.begin())) {
            v4 = bytes.data() + 12;
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1], bytes[2],
                          bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
            return text;
        }
    } else {
        return address;
    }
    return std::to_string(v4[0]) + '.' + std::to_string(v4[1]) + '.' + std::to_string(v4[2]) + ".0/24";
}

}  // namespace korvan::web
