#include "korvan-logic/mesh-lib/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kesto-utils/Log.h"

namespace kesto::mesh {
namespace {

std::string Ipv4Text(const sockaddr* address)
{
    std::array<char, INET_ADDRSTRLEN> text{};
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

}  // namespace

bool NetworkInterfaces::ContainsIpAddress(const std::string& address) const
{
    return std::any_of(interfaces.begin(), interfaces.end(),
                       [&address](const NetworkInterface& entry) { return entry.ipAddress == address; });
}

std::shared_ptr<NetworkInterfaces> NetworkInterfaceFinder::Find()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG(ERROR) << "`getifaddrs()` failed: " << std::strerror(errno);
        throw std::runtime_error("getifaddrs()` failed");
    }
    auto found = std::make_shared<NetworkInterfaces>();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Interfaces without an address, or with one of another family, say
        // nothing about who we are on the IPv4 network.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        NetworkInterface item{entry->ifa_name != nullptr ? entry->ifa_name : "", Ipv4Text(entry->ifa_addr), {}};
        if (entry->ifa_netmask != nullptr) {
            item.netmask = Ipv4Text(entry->ifa_netmask);
        }
        LOG(INFO) << "Found network interface: " << item.name << ": IP address = " << item.ipAddress
                  << ", netmask = " << item.netmask;
        found->interfaces.push_back(std::move(item));
    }
    freeifaddrs(list);
    return found;
}

}  // namespace kesto::mesh
