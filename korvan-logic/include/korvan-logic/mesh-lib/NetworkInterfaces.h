#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kesto::mesh {

struct NetworkInterface {
    std::string name;
    std::string ipAddress;
    std::string netmask;  // empty when the interface has none
};

// The instrument's own IPv4 interfaces.
struct NetworkInterfaces {
    std::vector<NetworkInterface> interfaces;
    bool ContainsIpAddress(const std::string& address) const;
};

class NetworkInterfaceFinder {
public:
    // Lists the IPv4 addresses of this machine, logging each; throws
    // std::runtime_error when the system cannot list them.
    static std::shared_ptr<NetworkInterfaces> Find();
    // The same without a log line, for calls made per datagram or request.
    static std::shared_ptr<NetworkInterfaces> List();
};

// The IPv4 addresses other hosts can reach us at (loopback left out),
// comma-separated; empty when the system cannot list them.
std::string ReachableAddresses();

// The local address the system would send from to reach peer; empty when it
// has no route there.
std::string SourceAddressFor(const std::string& peer);

}  // namespace kesto::mesh
