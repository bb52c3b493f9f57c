/*
 * Sends a discovery datagram over UDP from one background thread, first at once and then after a
 * pause of interval_. Start and Stop take startStopMutex_ and own the thread; the thread and
 * SendSoon meet at wakeMutex_, which guards keepRunning_ and sendSoon_. The datagram is built anew
 * for every send from the store, the site id and, when a secret is set, the signature.
 */
#include "korvan-logic/mesh-lib/DiscoverySender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/Log.h"

namespace kesto::mesh {
namespace {

// A pause of zero would flood the network with datagrams.
constexpr std::chrono::seconds kShortestInterval{1};

}  // namespace

DiscoverySender::DiscoverySender(std::shared_ptr<IStoreMetadata> store, std::uint16_t port,
                                 std::chrono::seconds interval, in_addr_t destination) :
    interval_(std::max(interval, kShortestInterval)), store_(std::move(store))
{
    destination_.sin_family = AF_INET;
    destination_.sin_port = htons(port);
    destination_.sin_addr.s_addr = destination;
    // If the socket can't be opened or prepared, socket_ stays at -1 and the object still exists;
    // the sends then fail and are logged by the loop.
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        LOG(ERROR) << "sock error: " << std::strerror(errno);
        return;
    }
    // Without SO_BROADCAST the system refuses a send to a broadcast address.
    const int on = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        LOG(ERROR) << "setsockopt error: " << std::strerror(errno);
        close(socket_);
        socket_ = -1;
    }
}

DiscoverySender::~DiscoverySender()
{
    // The thread must be joined before the socket closes, because it still sends through the
    // descriptor.
    Stop();
    if (socket_ >= 0) {
        close(socket_);
    }
}

void DiscoverySender::Start()
{
    const std::lock_guard startStop(startStopMutex_);
    LOG(INFO) << "Starting DiscoverySender Service ...";
    if (running_) {
        LOG(INFO) << "DiscoverySender Service already running, returning ...";
        return;
    }
    {
        // Set before the thread exists, so its first look at keepRunning_ finds true and no old
        // request is left over.
        const std::lock_guard lock(wakeMutex_);
        keepRunning_ = true;
        sendSoon_ = false;
    }
    thread_ = std::thread(&DiscoverySender::SendPeriodically, this);
    running_ = true;
    LOG(INFO) << "Started DiscoverySender Service";
}

void DiscoverySender::Stop()
{
    const std::lock_guard startStop(startStopMutex_);
    LOG(INFO) << "Stopping DiscoverySender Service ...";
    if (!running_) {
        LOG(INFO) << "DiscoverySender Service already stopped, returning ...";
        return;
    }
    {
        const std::lock_guard lock(wakeMutex_);
        keepRunning_ = false;
    }
    wake_.notify_all();
    // wakeMutex_ is free again here; the thread needs it to wake up and leave its loop.
    thread_.join();
    running_ = false;
    LOG(INFO) << "Stopped DiscoverySender Service";
}

void DiscoverySender::SendSoon()
{
    {
        const std::lock_guard lock(wakeMutex_);
        if (!keepRunning_) {
            return;
        }
        sendSoon_ = true;
    }
    wake_.notify_all();
}

void DiscoverySender::SetSiteId(const std::string& siteId)
{
    const std::lock_guard lock(siteIdMutex_);
    siteId_ = siteId;
}

std::string DiscoverySender::GetSiteId() const
{
    const std::lock_guard lock(siteIdMutex_);
    return siteId_;
}

std::string DiscoverySender::CreateDiscoveryMessage()
{
    DiscoveryMessage message;
    message.version = KORVAN_VERSION;
    message.protocol = kMeshProtocol;
    // Every call takes a new number, also a call from outside the thread.
    message.sequence = ++sequence_;
    message.addresses = addressLister_ ? addressLister_() : ReachableAddresses(interfaces_);
    message.utcTime = GetRealtimeUtcClock();
    message.name = store_ ? store_->GetName() : std::string();
    message.hash = store_ ? store_->GetHash() : std::string();
    message.siteId = GetSiteId();
    // Signing comes last because it is handed the message with the fields filled in so far.
    if (auth_ && auth_->HasSecret()) {
        message.challenge = auth_->CurrentChallenge();
        message.instance = auth_->Instance();
        message.auth = SignDiscoveryMessage(*auth_, message);
    }
    return BuildDiscoveryDatagram(message);
}

std::int64_t DiscoverySender::GetRealtimeUtcClock()
{
    return ReadRealtimeUtcClock();
}

void DiscoverySender::SendPeriodically()
{
    const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kMeshSender);
    int lastError = 0;
    std::unique_lock lock(wakeMutex_);
    while (keepRunning_) {
        // Building and sending run without the lock, so Stop and SendSoon don't wait for the
        // network.
        lock.unlock();
        const std::string text = CreateDiscoveryMessage();
        if (text.size() > kMaxDiscoveryDatagram) {
            LOG(ERROR) << "Discovery was not sent because it's longer than " << kMaxDiscoveryDatagram
                       << " char: " << text.size() << " characters";
            return;
        }
        const ssize_t sent = sendto(socket_, text.data(), text.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&destination_), sizeof(destination_));
        // One line per kind of failure, not one per interval.
        const int error = sent < 0 ? errno : 0;
        // A success sets lastError back to 0, so the same failure is logged again after a
        // recovery.
        if (error != 0 && error != lastError) {
            LOG(WARNING) << "Discovery datagram could not be sent: " << std::strerror(error);
        }
        lastError = error;
        const auto left = std::chrono::steady_clock::now();
        lock.lock();
        // A datagram asked for while this one was built is sent after the
        // shortest interval, not skipped.
        wake_.wait_for(lock, interval_, [this] { return !keepRunning_ || sendSoon_; });
        // A request 0.2 s after a send waits the other 0.8 s; one after 5 s goes out at once. Stop
        // ends this wait too.
        if (keepRunning_ && sendSoon_) {
            wake_.wait_until(lock, left + kShortestInterval, [this] { return !keepRunning_; });
        }
        sendSoon_ = false;
    }
}

}  // namespace kesto::mesh
