#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "korvan-logic/mesh-lib/DiscoveryMessage.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/NetworkInterfaces.h"

namespace kesto::mesh {

// Broadcasts a datagram describing the local store at a fixed interval, so
// the instruments of the site hear of each other and of each other's changes.
class DiscoverySender {
public:
    // Opens the socket; nothing is sent before Start. The destination is the
    // limited broadcast address unless a test gives another.
    DiscoverySender(std::shared_ptr<IStoreMetadata> store, std::uint16_t port, std::chrono::seconds interval,
                    in_addr_t destination = htonl(INADDR_BROADCAST));
    ~DiscoverySender();
    DiscoverySender(const DiscoverySender&) = delete;
    DiscoverySender& operator=(const DiscoverySender&) = delete;

    // The first datagram leaves at once, then one per interval. Stop cuts the
    // pause short, so it returns as soon as a datagram under way has left.
    void Start();
    void Stop();
    bool IsRunning() const { return running_; }
    // Sends the next datagram without waiting out the interval, but no sooner
    // than the shortest interval after the last one: a store that changed is
    // announced at once, and however often it changes no more than one
    // datagram a second leaves. Any thread; nothing while stopped.
    void SendSoon();

    void SetSiteId(const std::string& siteId);
    std::string GetSiteId() const;

    // With the site's secret, each datagram carries a fresh challenge and the
    // code that proves the secret. Set before Start.
    void SetAuth(std::shared_ptr<MeshAuth> auth) { auth_ = std::move(auth); }

    // Where the datagrams say they come from (ReachableAddresses of a reading
    // kept some seconds, unless a test gives another list). Set before Start.
    void SetAddressLister(std::function<std::string()> lister) { addressLister_ = std::move(lister); }

    // The next datagram; each call numbers one more.
    std::string CreateDiscoveryMessage();

    static std::int64_t GetRealtimeUtcClock();

private:
    void SendPeriodically();

    std::chrono::seconds interval_;
    std::shared_ptr<IStoreMetadata> store_;
    std::shared_ptr<MeshAuth> auth_;
    std::function<std::string()> addressLister_;
    RecentInterfaces interfaces_;
    std::atomic<std::int64_t> sequence_{0};
    std::string siteId_;
    sockaddr_in destination_{};
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool keepRunning_ = false;  // under wakeMutex_
    bool sendSoon_ = false;     // under wakeMutex_
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::mutex startStopMutex_;
    mutable std::mutex siteIdMutex_;
};

}  // namespace kesto::mesh
