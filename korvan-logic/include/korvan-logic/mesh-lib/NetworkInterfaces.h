#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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

// The machine's interfaces as read at most some seconds ago. Reading them
// asks the kernel for every link and address under a lock that all network
// namespaces of the machine share; the mesh wants them at every datagram it
// sends and receives, and they hardly ever change. A reading belongs to the
// network namespace of the thread that took it: keep one per user, never one
// per process.
class RecentInterfaces {
public:
    using Finder = std::function<std::shared_ptr<NetworkInterfaces>()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kKept{10};

    explicit RecentInterfaces(Finder finder = &NetworkInterfaceFinder::List,
                              SteadyClock clock = &std::chrono::steady_clock::now);
    // Throws as the finder does; the next call then reads again.
    std::shared_ptr<NetworkInterfaces> Get();

private:
    Finder finder_;
    SteadyClock clock_;
    std::shared_ptr<NetworkInterfaces> interfaces_;
    std::chrono::steady_clock::time_point read_;
    std::mutex mutex_;
};

// The IPv4 addresses other hosts can reach us at (loopback left out),
// comma-separated; empty when the system cannot list them.
std::string ReachableAddresses(RecentInterfaces& interfaces);

// The local address the system would send from to reach peer; empty when it
// has no route there.
std::string SourceAddressFor(const std::string& peer);

}  // namespace kesto::mesh
