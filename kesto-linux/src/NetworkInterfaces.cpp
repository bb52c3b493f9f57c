#include "kesto-linux/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kesto {

namespace {

// The interface queries ifconfig itself makes, so the values are the ones it
// would print, and a name is only ever matched whole.
class InterfaceQuery {
public:
    InterfaceQuery() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~InterfaceQuery()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    InterfaceQuery(const InterfaceQuery&) = delete;
    InterfaceQuery& operator=(const InterfaceQuery&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    std::optional<NetworkInterfaceData> Get(const std::string& name) const
    {
        ifreq request{};
        if (name.empty() || name.size() >= sizeof(request.ifr_name)) {
            return std::nullopt;
        }
        if (!Ask(name, SIOCGIFFLAGS, request)) {
            return std::nullopt;
        }
        const auto flags = request.ifr_flags;
        NetworkInterfaceData data;
        if (Ask(name, SIOCGIFADDR, request)) {
            data.ipv4Address = Ipv4Text(request.ifr_addr);
            if ((flags & IFF_BROADCAST) != 0 && Ask(name, SIOCGIFBRDADDR, request)) {
                data.broadcastAddress = Ipv4Text(request.ifr_broadaddr);
            }
            if (Ask(name, SIOCGIFNETMASK, request)) {
                data.netmask = Ipv4Text(request.ifr_netmask);
            }
        }
        if (Ask(name, SIOCGIFHWADDR, request) && request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
            data.hardwareAddress = HardwareText(request.ifr_hwaddr);
        }
        return data;
    }

private:
    bool Ask(const std::string& name, unsigned long what, ifreq& request) const
    {
        std::memset(&request, 0, sizeof(request));
        std::memcpy(request.ifr_name, name.c_str(), name.size());
        return ioctl(fd_, what, &request) == 0;
    }

    static std::string Ipv4Text(const sockaddr& address)
    {
        if (address.sa_family != AF_INET) {
            return {};
        }
        sockaddr_in in{};
        std::memcpy(&in, &address, sizeof(in));
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) == nullptr) {
            return {};
        }
        return text;
    }

    // Upper-case and colon-separated, as ifconfig prints an Ethernet address.
    static std::string HardwareText(const sockaddr& address)
    {
        char text[18];
        const auto* bytes = reinterpret_cast<const unsigned char*>(address.sa_data);
        std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                      bytes[4], bytes[5]);
        return text;
    }

    int fd_;
};

}  // namespace

std::map<std::string, std::optional<NetworkInterfaceData>> GetNetworkInterfaces(const std::vector<std::string>& names)
{
    std::map<std::string, std::optional<NetworkInterfaceData>> result;
    const InterfaceQuery query;
    if (!query.IsOpen()) {
        return result;
    }
    for (const auto& name : names) {
        result[name] = query.Get(name);
    }
    return result;
}

}  // namespace kesto
