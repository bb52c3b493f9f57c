#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"

#include <poll.h>
#include <sys/uio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/Log.h"

namespace kesto::mesh {
namespace {

// The wait is cut short by Stop, so a short time-out only costs wake-ups.
constexpr std::chrono::milliseconds kShortestWait{100};

// Refused datagrams of one reason write at most one line per this time.
constexpr std::chrono::minutes kRefusalLogPeriod{1};

// Datagrams queued for the receiver (the kernel doubles it for its own
// bookkeeping): some two thousand small datagrams, so a flood does not push out
// a peer's datagram while the receiver is busy for a moment (a fetch, a loaded
// processor); the default, some 200 KiB, is gone in a few milliseconds of
// flood. Not more: under a flood faster than the receiver, a peer's datagram
// waits behind a full queue.
constexpr int kReceiveBufferBytes = 1024 * 1024;

// Datagrams taken from the socket per call.
constexpr unsigned kBatch = 64;

// At rest each peer's datagram comes at a moment of its own, and waking the
// thread for each costs more than handling it: after a wake-up that found
// fewer than a batch, the next datagrams gather in the socket this long and
// are taken together (a site sends far fewer in that time than the socket
// holds). A datagram is handled up to this much later than it came. A flood,
// a batch or more at a time, is drained with no pause.
constexpr std::chrono::milliseconds kGatherPause{500};

// A host whose datagrams say what its last one said writes a line at most
// once per this, with their count: at rest every peer sends one a second,
// and a line each would fill the log and the board's storage with nothing
// new. A new host, and one whose site, store or protocol changed, writes
// its line at once.
constexpr std::chrono::minutes kHostLogPeriod{1};

// Instances whose newest datagram number is remembered: a few per peer, as
// each restart of a peer brings a new one.
constexpr std::size_t kMaxInstances = 256;

const char* RefusalName(DiscoveryReceiver::Refusal reason)
{
    using Refusal = DiscoveryReceiver::Refusal;
    switch (reason) {
    case Refusal::kMalformed:
        return "Invalid Message Format";
    case Refusal::kNoSecret:
        return "Discovery datagrams while this instrument holds no site secret";
    case Refusal::kNotProven:
        return "Discovery datagrams without proof of the site secret";
    case Refusal::kWrongSender:
        return "Discovery datagrams from an address they do not name";
    case Refusal::kStale:
        return "Replayed or outdated discovery datagrams";
    case Refusal::kOtherSite:
        return "Discovery datagrams of another site";
    case Refusal::kOtherProtocol:
        return "Discovery datagrams of another mesh protocol";
    case Refusal::kSiteLeft:
        return "Discovery datagrams checked before this instrument left its site";
    case Refusal::kCount:
        break;
    }
    return "Refused discovery datagrams";
}

}  // namespace

DiscoveryReceiver::DiscoveryReceiver(std::chrono::seconds receiveTimeout, std::uint16_t port,
                                     HostDiscovered hostDiscovered) :
    DiscoveryReceiver(receiveTimeout, port, std::move(hostDiscovered), Options{})
{
}

DiscoveryReceiver::DiscoveryReceiver(std::chrono::seconds receiveTimeout, std::uint16_t port,
                                     HostDiscovered hostDiscovered, Options options) :
    interfaces_(options.interfaceFinder, options.steadyClock), hostDiscovered_(std::move(hostDiscovered)),
    receiveTimeout_(receiveTimeout), options_(std::move(options))
{
    if (!options_.steadyClock) {
        options_.steadyClock = &std::chrono::steady_clock::now;
    }
    options_.maxHosts = std::max<std::size_t>(options_.maxHosts, 1);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        LOG(ERROR) << "Socket open error: " << socket_ << " (" << std::strerror(errno) << ")";
        return;
    }
    const int on = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Beyond the system's limit only with the right to; otherwise up to it.
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes)) != 0) {
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof(kReceiveBufferBytes));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        LOG(ERROR) << "Socket bind error: " << errno;
        close(socket_);
        socket_ = -1;
    }
}

DiscoveryReceiver::~DiscoveryReceiver()
{
    Stop();
    if (socket_ >= 0 && close(socket_) != 0) {
        LOG(ERROR) << "socket close error: " << errno;
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void DiscoveryReceiver::Start()
{
    const std::lock_guard startStop(startStopMutex_);
    LOG(INFO) << "Starting DiscoveryReceiver Service ...";
    if (running_) {
        LOG(INFO) << "DiscoveryReceiver Service already running, returning ...";
        return;
    }
    keepRunning_ = true;
    thread_ = std::thread(&DiscoveryReceiver::Receive, this);
    running_ = true;
    LOG(INFO) << "Started DiscoveryReceiver Service";
}

void DiscoveryReceiver::Stop()
{
    const std::lock_guard startStop(startStopMutex_);
    LOG(INFO) << "Stopping DiscoveryReceiver Service ...";
    if (!running_) {
        LOG(INFO) << "DiscoveryReceiver Service already stopped, returning ...";
        return;
    }
    keepRunning_ = false;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof(one)) != sizeof(one)) {
        LOG(WARNING) << "DiscoveryReceiver could not be woken; it stops at its next time-out";
    }
    thread_.join();
    std::uint64_t drained = 0;
    if (wakeFd_ >= 0 && read(wakeFd_, &drained, sizeof(drained)) < 0) {
        drained = 0;  // nothing was pending
    }
    running_ = false;
    LOG(INFO) << "Stopped DiscoveryReceiver Service";
}

void DiscoveryReceiver::SetSiteId(const std::string& siteId)
{
    const std::lock_guard lock(siteIdMutex_);
    siteId_ = siteId;
}

std::string DiscoveryReceiver::GetSiteId() const
{
    const std::lock_guard lock(siteIdMutex_);
    return siteId_;
}

std::vector<DiscoveredHost> DiscoveryReceiver::GetDiscoveredHosts() const
{
    const std::lock_guard lock(hostsMutex_);
    const auto now = options_.steadyClock();
    std::vector<DiscoveredHost> hosts;
    hosts.reserve(hosts_.size());
    for (const auto& [address, record] : hosts_) {
        if (now - record.heard < options_.hostLifetime) {
            hosts.push_back(record.host);
        }
    }
    return hosts;
}

void DiscoveryReceiver::ForgetHosts()
{
    const std::lock_guard lock(hostsMutex_);
    ++generation_;
    hosts_.clear();
}

std::uint16_t DiscoveryReceiver::GetPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (socket_ < 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

std::int64_t DiscoveryReceiver::GetRealtimeUtcClock()
{
    return ReadRealtimeUtcClock();
}

void DiscoveryReceiver::Pause(std::chrono::milliseconds pause)
{
    pollfd wake{wakeFd_, POLLIN, 0};
    if (poll(&wake, 1, static_cast<int>(pause.count())) < 0 && errno != EINTR) {
        LOG(WARNING) << "DiscoveryReceiver could not pause: " << std::strerror(errno);
    }
}

bool DiscoveryReceiver::WaitReadable()
{
    // A socket that failed to open is left out of the wait (a negative
    // descriptor is ignored), so the loop is paced by the time-out.
    std::array<pollfd, 2> fds{{{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    const auto timeout = std::max<std::chrono::milliseconds>(receiveTimeout_, kShortestWait);
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    return ready > 0 && (fds[0].revents & POLLIN) != 0 && keepRunning_;
}

void DiscoveryReceiver::Receive()
{
    const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kMeshReceiver);
    // One byte more than the longest datagram, so a longer one is seen as
    // such. Under a flood the socket is drained a batch per call, with no wait
    // in between, so the thread keeps up with as many datagrams as it can.
    using Buffer = std::array<char, kMaxDiscoveryDatagram + 1>;
    std::vector<Buffer> buffers(kBatch);
    std::array<sockaddr_in, kBatch> senders{};
    std::array<iovec, kBatch> parts{};
    std::array<mmsghdr, kBatch> messages{};
    while (keepRunning_) {
        FlushRefusals();
        if (!WaitReadable()) {
            continue;
        }
        std::size_t taken = 0;
        for (int received = static_cast<int>(kBatch); received == static_cast<int>(kBatch) && keepRunning_;) {
            for (unsigned i = 0; i < kBatch; ++i) {
                parts[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // With MSG_TRUNC each length is the datagram's own, even when the buffer was shorter.
            received = recvmmsg(socket_, messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            taken += received > 0 ? static_cast<std::size_t>(received) : 0;
            for (int i = 0; i < received; ++i) {
                const sockaddr_in& sender = senders[static_cast<std::size_t>(i)];
                const mmsghdr& message = messages[static_cast<std::size_t>(i)];
                const std::size_t size = message.msg_len;
                if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || size > kMaxDiscoveryDatagram) {
                    Refuse(Refusal::kMalformed, sender, [&] {
                        return "Invalid Message Format: datagram of " + std::to_string(size) + " bytes from " +
                               AddressText(sender) + " is longer than " + std::to_string(kMaxDiscoveryDatagram) +
                               " bytes, dropped";
                    });
                    continue;
                }
                HandleDatagram(std::string_view(buffers[static_cast<std::size_t>(i)].data(), size), sender);
            }
            FlushRefusals();
        }
        if (taken < kBatch && keepRunning_) {
            Pause(kGatherPause);
        }
    }
}

void DiscoveryReceiver::HandleDatagram(std::string_view datagram, const sockaddr_in& sender)
{
    // Read before the checks: the secret they use may be the site's that the
    // instrument is leaving.
    const std::uint64_t generation = generation_;
    try {
        DiscoveryParse parsed = ParseDiscoveryDatagram(datagram);
        if (!parsed.message) {
            Refuse(Refusal::kMalformed, sender, [&] {
                return "Invalid Message Format: " + PrintableDatagram(datagram) + " (" + parsed.error + ", from " +
                       AddressText(sender) + ")";
            });
            return;
        }
        const DiscoveryMessage& message = *parsed.message;
        const std::string address = AddressText(sender);
        if (options_.auth) {
            // Our own datagrams come back to us from the broadcast.
            if (message.instance == options_.auth->Instance()) {
                return;
            }
            if (!options_.auth->HasSecret()) {
                Refuse(Refusal::kNoSecret, sender, [&] {
                    return "No site secret on this instrument, not synchronizing with " + address + " ...";
                });
                return;
            }
            if (!VerifyDiscoveryMessage(*options_.auth, message)) {
                Refuse(Refusal::kNotProven, sender, [&] {
                    return "DiscoveredHost " + address + " did not prove the site secret, not synchronizing ...";
                });
                return;
            }
            if (!ListsAddress(message.addresses, address)) {
                Refuse(Refusal::kWrongSender, sender, [&] {
                    return "DiscoveredHost " + address + " sent a datagram of " + PrintableDatagram(message.addresses) +
                           ", not synchronizing ...";
                });
                return;
            }
            if (!IsFresh(message)) {
                Refuse(Refusal::kStale, sender, [&] {
                    return "DiscoveredHost " + address +
                           " sent a datagram no newer than one already taken, not synchronizing ...";
                });
                return;
            }
        }
        const std::shared_ptr<NetworkInterfaces> interfaces = interfaces_.Get();
        if (interfaces && interfaces->ContainsIpAddress(address)) {
            LOG(DEBUG) << "Host " << address << " is ourself, not synchronizing ...";
            return;
        }
        if (options_.checked) {
            options_.checked();
        }
        const DiscoveredHost host(sender, GetRealtimeUtcClock(), message);
        const Taken taken = AddOrUpdateHost(host, generation);
        if (!taken.recorded) {
            Refuse(Refusal::kSiteLeft, sender, [&] {
                return "DiscoveredHost " + address +
                       " was checked before this instrument left its site, not synchronizing ...";
            });
            return;
        }
        if (options_.recorded) {
            options_.recorded();
        }
        if (hostDiscovered_ && generation == generation_) {
            ProcessDiscoveryData(host, taken.lineDue);
        }
    } catch (const std::exception& error) {
        LOG(ERROR) << "Discovery datagram from " << AddressText(sender) << " dropped: " << error.what();
    } catch (...) {
        LOG(ERROR) << "Discovery datagram from " << AddressText(sender) << " dropped";
    }
}

bool DiscoveryReceiver::IsFresh(const DiscoveryMessage& message)
{
    const std::lock_guard lock(sequenceMutex_);
    const auto found = newestSequence_.find(message.instance);
    if (found != newestSequence_.end()) {
        if (*message.sequence <= found->second) {
            return false;
        }
        found->second = *message.sequence;
        return true;
    }
    if (newestSequence_.size() >= kMaxInstances) {
        newestSequence_.erase(newestSequence_.begin());
    }
    newestSequence_.emplace(message.instance, *message.sequence);
    return true;
}

void DiscoveryReceiver::Refuse(Refusal reason, const sockaddr_in& sender, const std::function<std::string()>& line)
{
    const auto index = static_cast<std::size_t>(reason);
    ++refused_[index];
    const auto now = options_.steadyClock();
    const std::lock_guard lock(refusalMutex_);
    FlushRefusalsLocked(now);
    RefusalWindow& window = refusalWindows_[index];
    if (window.open) {
        ++window.unlogged;
        window.lastFrom = AddressText(sender);
        return;
    }
    LOG(WARNING) << line();
    window = RefusalWindow{true, now, 0, {}};
}

void DiscoveryReceiver::FlushRefusals()
{
    const auto now = options_.steadyClock();
    const std::lock_guard lock(refusalMutex_);
    FlushRefusalsLocked(now);
}

void DiscoveryReceiver::FlushRefusalsLocked(std::chrono::steady_clock::time_point now)
{
    for (std::size_t index = 0; index < refusalWindows_.size(); ++index) {
        RefusalWindow& window = refusalWindows_[index];
        if (!window.open || now - window.start < kRefusalLogPeriod) {
            continue;
        }
        if (window.unlogged == 0) {
            window.open = false;
            continue;
        }
        // The line of the count opens the next minute, so a steady flood
        // writes one line a minute.
        LOG(WARNING) << RefusalName(static_cast<Refusal>(index)) << ": " << window.unlogged
                     << " more refused in the last minute, the last from " << window.lastFrom;
        window = RefusalWindow{true, now, 0, {}};
    }
}

std::uint64_t DiscoveryReceiver::RefusedCount(Refusal reason) const
{
    return refused_[static_cast<std::size_t>(reason)];
}

DiscoveryReceiver::Taken DiscoveryReceiver::AddOrUpdateHost(const DiscoveredHost& host, std::uint64_t generation)
{
    const std::lock_guard lock(hostsMutex_);
    if (generation != generation_) {
        return {};
    }
    const auto now = options_.steadyClock();
    ForgetStaleHosts(now);
    const std::string address = host.GetIpAddress();
    if (const auto found = hosts_.find(address); found != hosts_.end()) {
        Record& record = found->second;
        const bool changed = record.host.GetSiteId() != host.GetSiteId() || record.host.GetHash() != host.GetHash() ||
                             record.host.GetMessage().protocol != host.GetMessage().protocol;
        record.host.Update(host);
        record.heard = now;
        ++record.unlogged;
        if (!changed && now >= record.logged && now - record.logged < kHostLogPeriod) {
            return {true, 0};
        }
        record.logged = now;
        return {true, std::exchange(record.unlogged, 0)};
    }
    if (hosts_.size() >= options_.maxHosts) {
        const auto oldest = std::min_element(hosts_.begin(), hosts_.end(), [](const auto& a, const auto& b) {
            return a.second.heard < b.second.heard;
        });
        LOG(WARNING) << "Discovered hosts are at their limit of " << options_.maxHosts << "; forgetting "
                     << oldest->first << " to record " << address;
        hosts_.erase(oldest);
    }
    hosts_.emplace(address, Record{host, now, now, 0});
    return {true, 1};
}

void DiscoveryReceiver::ForgetStaleHosts(std::chrono::steady_clock::time_point now)
{
    std::erase_if(hosts_, [this, now](const auto& entry) {
        if (now - entry.second.heard < options_.hostLifetime) {
            return false;
        }
        LOG(INFO) << "Host " << entry.first << " not heard from for " << options_.hostLifetime.count()
                  << " s, forgotten";
        return true;
    });
}

void DiscoveryReceiver::ProcessDiscoveryData(const DiscoveredHost& host, std::uint64_t lineDue)
{
    const std::string address = host.GetIpAddress();
    if (lineDue != 0) {
        LOG(INFO) << "Processing DiscoveryData from: '" << address << "' with site-id: '"
                  << PrintableDatagram(host.GetSiteId()) << "' ... (" << lineDue
                  << (lineDue == 1 ? " datagram" : " datagrams") << " since its last line)";
    }
    const std::string ours = GetSiteId();
    sockaddr_in sender = host.GetSender();
    if (host.GetSiteId() != ours) {
        Refuse(Refusal::kOtherSite, sender, [&] {
            return "DiscoveredHost has different site-ID ('" + PrintableDatagram(host.GetSiteId()) +
                   "') from ours ('" + PrintableDatagram(ours) + "'), not synchronizing ...";
        });
        return;
    }
    // Hashes of another form cannot be compared: each side would fetch the
    // other's store on every datagram.
    if (host.GetMessage().protocol != kMeshProtocol) {
        Refuse(Refusal::kOtherProtocol, sender, [&] {
            return "DiscoveredHost " + address + " speaks mesh protocol '" +
                   PrintableDatagram(host.GetMessage().protocol) + "', ours is '" + kMeshProtocol +
                   "', not synchronizing ...";
        });
        return;
    }
    if (!hostDiscovered_.blocked()) {
        hostDiscovered_(host);
    }
}

}  // namespace kesto::mesh
