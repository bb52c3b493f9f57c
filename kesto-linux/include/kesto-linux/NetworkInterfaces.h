#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kesto {

// Addresses of one network interface; the name is the key of the map holding it.
// Fields that do not apply are empty.
struct NetworkInterfaceData {
    std::string ipv4Address;
    std::string broadcastAddress;
    std::string netmask;
    std::string hardwareAddress;  // "02:1A:00:00:00:01", empty for loopback

    bool operator==(const NetworkInterfaceData&) const = default;
};

// Addresses of the named interfaces. An interface that does not exist gives an
// entry without value; an existing interface without an IPv4 address gives empty
// address fields. Names are matched whole ("eth1" never matches "eth10").
// An empty map when the interfaces cannot be listed at all.
std::map<std::string, std::optional<NetworkInterfaceData>> GetNetworkInterfaces(const std::vector<std::string>& names);

}  // namespace kesto
