#include "kesto-linux/NetworkInterfaces.h"

#include <sstream>

#include <gtest/gtest.h>

#include "kesto-utils/testing/NetworkNamespace.h"

namespace kesto {
namespace {

TEST(NetworkInterfacesTest, LoopbackHasAddressesButNoHardwareAddress)
{
    const auto result = GetNetworkInterfaces({"lo", "l", "korvan9", "lo"});
    ASSERT_EQ(result.size(), 3u);
    ASSERT_TRUE(result.at("lo").has_value());
    EXPECT_EQ(result.at("lo")->ipv4Address, "127.0.0.1");
    EXPECT_EQ(result.at("lo")->netmask, "255.0.0.0");
    EXPECT_EQ(result.at("lo")->broadcastAddress, "");
    EXPECT_EQ(result.at("lo")->hardwareAddress, "");
    EXPECT_FALSE(result.at("l").has_value());
    EXPECT_FALSE(result.at("korvan9").has_value());
}

std::string Describe(const std::map<std::string, std::optional<NetworkInterfaceData>>& result)
{
    std::ostringstream text;
    for (const auto& [name, data] : result) {
        text << name << ':';
        if (data) {
            text << data->ipv4Address << '|' << data->broadcastAddress << '|' << data->netmask << '|'
                 << data->hardwareAddress;
        } else {
            text << "none";
        }
        text << '\n';
    }
    return text.str();
}

// Builds interfaces whose names share prefixes in a private network namespace of
// a child process, so the machine's own interfaces stay untouched.
TEST(NetworkInterfacesTest, InterfacesAreMatchedByWholeName)
{
    const auto run = testing::RunInNetworkNamespace(
        "ip link add veth1 type veth peer name eth1 && ip tuntap add eth10 mode tap"
        " && ip link set eth1 address 02:1a:00:00:00:0f"
        " && ip addr add 192.0.2.10/24 brd 192.0.2.255 dev eth1"
        " && ip addr add 192.0.2.11/24 dev eth1"
        " && ip addr add 198.51.100.1/30 dev eth10 2>/dev/null",
        [] { return Describe(GetNetworkInterfaces({"eth1", "eth10", "veth1", "eth", "usb1"})); });
    if (!run.available) {
        GTEST_SKIP() << "no private network namespace with veth and tap here";
    }
    ASSERT_TRUE(run.ok);
    const std::string& text = run.output;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "eth:none");
    EXPECT_EQ(lines[1], "eth1:192.0.2.10|192.0.2.255|255.255.255.0|02:1A:00:00:00:0F");
    // The tap and veth devices get random hardware addresses; an address added
    // without broadcast reads back as 0.0.0.0, as ifconfig prints it.
    EXPECT_EQ(lines[2].substr(0, lines[2].rfind('|') + 1), "eth10:198.51.100.1|0.0.0.0|255.255.255.252|");
    EXPECT_EQ(lines[2].size() - lines[2].rfind('|') - 1, 17u);
    EXPECT_EQ(lines[3], "usb1:none");
    EXPECT_EQ(lines[4].substr(0, 9), "veth1:|||");
    EXPECT_EQ(lines[4].size(), 9u + 17u);
}

}  // namespace
}  // namespace kesto
