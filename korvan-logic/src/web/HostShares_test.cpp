#include "web/HostShares.h"

#include <gtest/gtest.h>

namespace korvan::web {
namespace {

// Shares count a network, not an address: a client with a handful of
// addresses of one network is one host.
TEST(HostGroupTest, AnAddressCountsForItsNetwork)
{
    const std::pair<std::string, std::string> cases[] = {
        {"192.168.1.20", "192.168.1.0/24"},
        {"192.168.1.200", "192.168.1.0/24"},
        {"192.168.2.20", "192.168.2.0/24"},
        {"127.61.0.4", "127.61.0.0/24"},
        {"::ffff:10.1.2.3", "10.1.2.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:0db8:0001:0002::/64"},
        {"2001:db8:1:2::ffff", "2001:0db8:0001:0002::/64"},
        {"fe80::1", "fe80:0000:0000:0000::/64"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& [address, group] : cases) {
        EXPECT_EQ(HostGroup(address), group) << address;
    }
}

}  // namespace
}  // namespace korvan::web
