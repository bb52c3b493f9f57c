/*
 * Reads the machine's IPv4 interfaces from the system and answers questions about its own
 * addresses. NetworkInterfaceFinder takes a fresh list at each call, while RecentInterfaces keeps
 * one behind a mutex and shares it until it is too old. ReachableAddresses turns that kept list
 * into text for a datagram. SourceAddressFor uses no list: it has the kernel choose the local
 * address for one peer.
 */
#include "korvan-logic/mesh-lib/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kesto-utils/Log.h"

namespace kesto::mesh {
namespace {

// The caller must pass an IPv4 address, as the cast checks no family; a failed conversion gives an
// empty string.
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
    auto found = List();
    for (const NetworkInterface& item : found->interfaces) {
        LOG(INFO) << "Found network interface: " << item.name << ": IP address = " << item.ipAddress
                  << ", netmask = " << item.netmask;
    }
    return found;
}

std::shared_ptr<NetworkInterfaces> NetworkInterfaceFinder::List()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG(ERROR) << "`getifaddrs()` failed: " << std::strerror(errno);
        throw std::runtime_error("getifaddrs()` failed");
    }
    // The names and addresses are copied into strings, so the result outlives freeifaddrs(). An
    // interface with two IPv4 addresses gets two entries.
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
        found->interfaces.push_back(std::move(item));
    }
    freeifaddrs(list);
    return found;
}

// An empty finder falls back to List rather than Find, so refreshes don't log every interface.
RecentInterfaces::RecentInterfaces(Finder finder, SteadyClock clock) :
    finder_(finder ? std::move(finder) : Finder(&NetworkInterfaceFinder::List)),
    clock_(clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now))
{
}

std::shared_ptr<NetworkInterfaces> RecentInterfaces::Get()
{
    const auto now = clock_();
    const std::lock_guard lock(mutex_);
    // The time was taken before the lock, so a thread that waited can hold one earlier than read_;
    // it reads the list again.
    if (!interfaces_ || now < read_ || now - read_ >= kKept) {
        // Dropped first: if the finder throws, no old list stays behind and the next call tries
        // again.
        interfaces_.reset();
        interfaces_ = finder_();
        read_ = now;
    }
    return interfaces_;
}

std::string ReachableAddresses(RecentInterfaces& interfaces)
{
    std::string text;
    try {
        const auto found = interfaces.Get();
        // The length is checked before appending: at 240 characters a comma and a 15-character
        // address still fit, so the text ends at 256 at most.
        for (const NetworkInterface& item : found->interfaces) {
            // A datagram holds a few hundred bytes of addresses at most.
            if (item.ipAddress.empty() || item.ipAddress.rfind("127.", 0) == 0 || text.size() > 240) {
                continue;
            }
            text += (text.empty() ? "" : ",") + item.ipAddress;
        }
    } catch (const std::exception&) {
        return {};
    }
    return text;
}

std::string SourceAddressFor(const std::string& peer)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    // Only a dotted IPv4 address passes; a host name gives an empty result.
    if (inet_pton(AF_INET, peer.c_str(), &target.sin_addr) != 1) {
        return {};
    }
    // Connecting a datagram socket only asks the routing table; nothing is sent.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return {};
    }
    std::string text;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    // Once connected, the socket's own name holds the source address the kernel chose; without a
    // route connect() fails and the text stays empty.
    if (connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        text = Ipv4Text(reinterpret_cast<const sockaddr*>(&local));
    }
    close(probe);
    return text;
}

}  // namespace kesto::mesh
