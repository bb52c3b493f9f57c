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
};

}  // namespace kesto::mesh
