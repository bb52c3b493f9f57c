#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sigc++/sigc++.h>

#include "korvan-logic/mesh-lib/DiscoveryMessage.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/NetworkInterfaces.h"

namespace kesto::mesh {

// Listens for the discovery datagrams of other instruments, records every
// peer it hears from, and hands each peer of its own site to the host-
// discovered callback on its own thread.
//
// With the site secret, only a datagram that proves it, comes from an address
// it names and is newer than any taken from its sender counts: anything else
// leaves no trace but a count. Refusals are logged at most once per reason and
// minute, with how many there were, so a flood cannot fill the log.
class DiscoveryReceiver {
public:
    using HostDiscovered = sigc::slot<void(const DiscoveredHost&)>;
    using InterfaceFinder = std::function<std::shared_ptr<NetworkInterfaces>()>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        // Hosts not heard from for this long are forgotten.
        std::chrono::seconds hostLifetime{300};
        // At most this many hosts are recorded; a new one then replaces the host
        // heard from longest ago, so spoofed senders cannot grow the list.
        std::size_t maxHosts = 64;
        InterfaceFinder interfaceFinder = &NetworkInterfaceFinder::List;
        SteadyClock steadyClock = &std::chrono::steady_clock::now;
        // When given, only a peer whose datagram proves the site secret is
        // handed on; without a secret of our own, none is.
        std::shared_ptr<MeshAuth> auth;
        // Called with each datagram that passed its checks, before its sender
        // is recorded, and once it is recorded, before it is handed on (tests
        // hold a datagram at either place).
        std::function<void()> checked;
        std::function<void()> recorded;
    };

    // Opens the socket and binds it to the port on every address (port 0:
    // any free port, see GetPort). The socket stays bound until destruction.
    DiscoveryReceiver(std::chrono::seconds receiveTimeout, std::uint16_t port, HostDiscovered hostDiscovered);
    DiscoveryReceiver(std::chrono::seconds receiveTimeout, std::uint16_t port, HostDiscovered hostDiscovered,
                      Options options);
    ~DiscoveryReceiver();
    DiscoveryReceiver(const DiscoveryReceiver&) = delete;
    DiscoveryReceiver& operator=(const DiscoveryReceiver&) = delete;

    // Stop returns as soon as the datagram in hand has been handled: it does
    // not wait out the receive time-out.
    void Start();
    void Stop();
    bool IsRunning() const { return running_; }

    void SetSiteId(const std::string& siteId);
    std::string GetSiteId() const;

    // Copies of the recorded hosts in ascending address text, taken under the
    // host-map lock, so a reader never sees a half-updated host.
    std::vector<DiscoveredHost> GetDiscoveredHosts() const;
    // Forgets every recorded host (the instrument left its site): none of
    // them, nor its hash, is listed or handed on from a datagram heard before,
    // nor from one checked before and handled after this call.
    void ForgetHosts();

    // The bound port, or 0 when the socket could not be bound.
    std::uint16_t GetPort() const;

    // Handles one received datagram as the receiver thread does: parse, record
    // the sender, and hand a peer of the same site on. Never throws.
    void HandleDatagram(std::string_view datagram, const sockaddr_in& sender);

    static std::int64_t GetRealtimeUtcClock();

    // Why a datagram was refused.
    enum class Refusal {
        kMalformed,
        kNoSecret,
        kNotProven,
        kWrongSender,
        kStale,
        kOtherSite,
        kOtherProtocol,
        kSiteLeft,
        kCount
    };
    // Datagrams refused for reason since construction.
    std::uint64_t RefusedCount(Refusal reason) const;
    // Logs the counts of refusals whose minute has passed (the receiver thread
    // does so itself while it waits).
    void FlushRefusals();

private:
    struct Record {
        DiscoveredHost host;
        std::chrono::steady_clock::time_point heard;
        // When its last line was written, and its datagrams taken since.
        std::chrono::steady_clock::time_point logged;
        std::uint64_t unlogged = 0;
    };
    // A host's datagram as AddOrUpdateHost took it: recorded unless the hosts
    // were forgotten since it was checked; with a count when its line is due
    // (the datagrams taken since its last line, this one included).
    struct Taken {
        bool recorded = false;
        std::uint64_t lineDue = 0;
    };

    void Receive();
    // Waits up to the receive time-out for a datagram or for Stop; true when
    // the socket is readable.
    bool WaitReadable();
    // Waits pause, or less when Stop is called.
    void Pause(std::chrono::milliseconds pause);
    // Records host unless the hosts were forgotten since generation was read.
    Taken AddOrUpdateHost(const DiscoveredHost& host, std::uint64_t generation);
    void ForgetStaleHosts(std::chrono::steady_clock::time_point now);
    void ProcessDiscoveryData(const DiscoveredHost& host, std::uint64_t lineDue);
    bool IsFresh(const DiscoveryMessage& message);
    // Counts a refusal and logs line() when no line of this reason was
    // written in the last minute.
    void Refuse(Refusal reason, const sockaddr_in& sender, const std::function<std::string()>& line);
    void FlushRefusalsLocked(std::chrono::steady_clock::time_point now);

    struct RefusalWindow {
        bool open = false;
        std::chrono::steady_clock::time_point start;
        std::uint64_t unlogged = 0;
        std::string lastFrom;
    };
    std::array<RefusalWindow, static_cast<std::size_t>(Refusal::kCount)> refusalWindows_;
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Refusal::kCount)> refused_{};
    std::mutex refusalMutex_;
    // Newest datagram number taken from each sending instance.
    std::map<std::string, std::int64_t> newestSequence_;
    std::mutex sequenceMutex_;

    // This instrument's interfaces (the finder's, through a reading kept
    // some seconds).
    RecentInterfaces interfaces_;

    std::map<std::string, Record> hosts_;
    // Counts ForgetHosts; a datagram checked under one count is dropped when
    // it is handled under another.
    std::atomic<std::uint64_t> generation_{0};
    HostDiscovered hostDiscovered_;
    std::string siteId_;
    int socket_ = -1;
    int wakeFd_ = -1;
    std::chrono::seconds receiveTimeout_;
    Options options_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> keepRunning_{false};
    std::mutex startStopMutex_;
    mutable std::mutex siteIdMutex_;
    mutable std::mutex hostsMutex_;
};

}  // namespace kesto::mesh
