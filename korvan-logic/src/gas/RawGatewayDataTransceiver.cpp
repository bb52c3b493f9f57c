/*
 * Carries a serial line and GPIO lines over one TCP connection to a gateway, each request being a
 * command byte followed by its data. Serial calls and settings send on the caller's thread. GPIO
 * calls put a keyed request in a queue, and a worker thread sends it and waits for a one-byte
 * reply, so the caller does not wait for the gateway. What a GPIO call returns therefore rests on
 * earlier replies. io_ keeps a request together with its reply on the socket, while requestsMutex_
 * guards the queue, stop_ and running_.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/RawDataTransceivers.h"

namespace korvan::gas {
namespace {

// First byte of a request, put in front by SendRequest: writing DA 00 AB to the serial line sends
// 04 DA 00 AB.
constexpr std::uint8_t kSetBaudrate = 0x00;
constexpr std::uint8_t kSetParity = 0x01;
constexpr std::uint8_t kGetBaudrate = 0x02;
constexpr std::uint8_t kGetParity = 0x03;
constexpr std::uint8_t kSerialData = 0x04;
constexpr std::uint8_t kGpioGet = 0x05;
constexpr std::uint8_t kGpioSet = 0x06;
constexpr std::uint8_t kGpioOutput = 0x07;
constexpr std::uint8_t kGpioInput = 0x08;

// Guards the cast in GetBaudrate, so that a garbled reply such as 1 does not become a
// kesto::UartBaudrate. SetBaudrate does not ask it: a rate missing here can be sent but reads back
// as nullopt.
bool IsKnownBaudrate(std::uint32_t rate)
{
    switch (rate) {
    case 1200:
    case 9600:
    case 57600:
    case 115200:
    case 576000:
    case 921600:
        return true;
    default:
        return false;
    }
}

}  // namespace

RawGatewayDataTransceiver::RawGatewayDataTransceiver(const std::string& address, std::size_t port) :
    address_(address), port_(port)
{
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        LOG(ERROR) << "Socket creation failed";
        socket_ = -1;
        return;
    }
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::inet_pton(AF_INET, address_.c_str(), &peer.sin_addr) != 1) {
        LOG(ERROR) << "Invalid address";
        ::close(socket_);
        // -1 marks a missing socket; the sending and reading methods test for it before they touch
        // the descriptor.
        socket_ = -1;
        return;
    }
    if (!Connect(peer)) {
        LOG(ERROR) << "Connection Failed";
        return;
    }
    // No request has been answered yet, but a fresh connection counts as answering, so the first
    // GPIO switch can report success. RunRequests corrects this after each request.
    answering_ = true;
    int waiting = 0;
    // Bytes that came with the connection would be taken for the first reply, so they are read and
    // dropped. Only the number already waiting is asked for.
    if (::ioctl(socket_, FIONREAD, &waiting) == 0 && waiting > 0) {
        Read(static_cast<std::size_t>(waiting));
    }
}

bool RawGatewayDataTransceiver::Connect(const struct sockaddr_in& peer)
{
    // A gateway that never answers the handshake must not hold the caller for the
    // system's minutes-long connect time-out.
    const int flags = ::fcntl(socket_, F_GETFL);
    if (flags < 0 || ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) != 0) {
        return false;
    }
    bool connected = ::connect(socket_, reinterpret_cast<const struct sockaddr*>(&peer), sizeof peer) == 0;
    if (!connected && errno == EINPROGRESS) {
        struct pollfd waitFor {socket_, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&waitFor, 1, kConnectTimeoutMilliseconds);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        // A socket also becomes writable when the connection is refused, so poll alone proves
        // nothing; SO_ERROR holds the outcome of the handshake.
        connected = ready > 0 && ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::fcntl(socket_, F_SETFL, flags);
    return connected;
}

// The descriptor is closed only after the join, because the worker may still be using it. Requests
// still queued are dropped and their handlers never run.
RawGatewayDataTransceiver::~RawGatewayDataTransceiver()
{
    {
        // Set under the mutex, or the worker could test stop_ just before the change, go to sleep
        // just after the notification and never wake for the join.
        const std::lock_guard<std::mutex> lock(requestsMutex_);
        stop_ = true;
    }
    requestsChanged_.notify_all();
    if (worker_.joinable()) {
        // A request waiting for its reply ends now rather than at its time-out.
        if (socket_ >= 0) {
            ::shutdown(socket_, SHUT_RDWR);
        }
        worker_.join();
    }
    refusals_.Flush(true);
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

// Command and data leave in one send under io_, so requests from two threads do not mix. True
// means that send did not fail, not that the gateway has acted.
bool RawGatewayDataTransceiver::SendRequest(std::uint8_t command, const std::string& data)
{
    if (socket_ < 0) {
        return false;
    }
    std::string request(1, static_cast<char>(command));
    request += data;
    const std::lock_guard<std::recursive_mutex> lock(io_);
    // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE
    // would by default end the process.
    return ::send(socket_, request.data(), request.size(), MSG_NOSIGNAL) != -1;
}

// Holds io_ from the request to the end of its reply, so that no other thread's Read takes the
// reply's bytes. The mutex is recursive because SendRequest and ReadHeld lock it again. Nullopt
// means the request was not sent; a string shorter than n means the reply was late or cut off.
std::optional<std::string> RawGatewayDataTransceiver::Transact(std::uint8_t command, const std::string& data,
                                                                std::size_t n)
{
    const std::lock_guard<std::recursive_mutex> lock(io_);
    if (!SendRequest(command, data)) {
        return std::nullopt;
    }
    return ReadHeld(n, false);
}

bool RawGatewayDataTransceiver::Write(const std::string& bytes)
{
    return SendRequest(kSerialData, bytes);
}

bool RawGatewayDataTransceiver::Write(std::uint8_t byte)
{
    return SendRequest(kSerialData, std::string(1, static_cast<char>(byte)));
}

bool RawGatewayDataTransceiver::Write(const std::vector<std::uint8_t>& bytes)
{
    return SendRequest(kSerialData, std::string(bytes.begin(), bytes.end()));
}

std::string RawGatewayDataTransceiver::Read(std::size_t n)
{
    return ReadHeld(n, true);
}

// Returns up to n bytes, and fewer when time runs out or the connection ends, so callers must
// check the size. A time-out of 0 reads nothing.
std::string RawGatewayDataTransceiver::ReadHeld(std::size_t n, bool untilDeadline)
{
    std::string held;
    // Taken once, so a SetTimeout from another thread during the read counts from the next read
    // on.
    const unsigned timeoutMilliseconds = timeout_;
    if (timeoutMilliseconds > 0 && n > 0 && socket_ >= 0 && !(untilDeadline && IsPastReadDeadline())) {
        // One deadline of the time-out, as on the serial line: a silent gateway
        // costs the time-out, not one socket wait per poll. The serial line's reads
        // renew it when bytes arrive (their command's deadline bounds them); a
        // request's reply gets the time-out in all.
        using Clock = std::chrono::steady_clock;
        const auto timeout = std::chrono::milliseconds(timeoutMilliseconds);
        auto deadline = Clock::now() + timeout;
        while (held.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            const int wait = untilDeadline ? MillisecondsLeft(static_cast<int>(left.count()))
                                           : static_cast<int>(left.count());
            if (wait <= 0) {
                break;
            }
            // Waiting holds no lock, so a request with its reply can go in between;
            // the take itself does.
            struct pollfd waitFor {socket_, POLLIN, 0};
            const int ready = ::poll(&waitFor, 1, wait);
            // The wait is worked out anew from the deadline, so signals do not lengthen it.
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            char buffer[512];
            // Never asks for more than is missing; bytes beyond n stay in the socket for the next
            // read.
            const std::size_t want = std::min(sizeof buffer, n - held.size());
            ssize_t got = 0;
            int error = 0;
            {
                const std::lock_guard<std::recursive_mutex> lock(io_);
                // Another thread may have taken the bytes since poll returned. A blocking recv
                // would then hold io_ and stop every request; this one fails with EAGAIN and the
                // loop waits again.
                got = ::recv(socket_, buffer, want, MSG_DONTWAIT);
                // Copied before the lock is released, since unlocking may change errno.
                error = errno;
            }
            if (got > 0) {
                held.append(buffer, static_cast<std::size_t>(got));
                // With a time-out of 2000 ms and a byte every 1500 ms, a serial read of 4 gets
                // them all after 6 s if its command's deadline allows, while a reply ends at 2 s
                // with one byte.
                if (untilDeadline) {
                    deadline = Clock::now() + timeout;
                }
            } else if (got == 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR)) {
                break;  // the gateway closed the connection
            }
        }
    }
    // Only a wholly empty read is reported; a partial one shows in its size alone.
    if (held.empty()) {
        refusals_.Refuse("Failed to read " + std::to_string(n) + " bytes");
    }
    return held;
}

std::vector<std::uint8_t> RawGatewayDataTransceiver::ReadBytes(std::size_t n)
{
    const std::string bytes = Read(n);
    return {bytes.begin(), bytes.end()};
}

bool RawGatewayDataTransceiver::SetTimeout(unsigned milliseconds)
{
    // ReadHeld and Flush wait by this value, so it takes effect even when the method returns false
    // for want of a socket.
    timeout_ = milliseconds;
    struct timeval value {};
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return socket_ >= 0 && ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

bool RawGatewayDataTransceiver::SetBaudrate(kesto::UartBaudrate rate)
{
    const auto value = static_cast<std::uint32_t>(rate);
    std::string data;
    // Lowest byte first: 115200 is 0x0001C200 and goes out as 00 C2 01 00. No reply is read.
    for (int shift = 0; shift < 32; shift += 8) {
        data.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return SendRequest(kSetBaudrate, data);
}

bool RawGatewayDataTransceiver::SetParityBit(kesto::UartParityBit parity)
{
    return SendRequest(kSetParity, std::string(1, static_cast<char>(parity)));
}

std::optional<kesto::UartBaudrate> RawGatewayDataTransceiver::GetBaudrate()
{
    // The data is the character 0, not a zero byte, so the request on the wire is 02 30.
    const auto answered = Transact(kGetBaudrate, "0", 4);
    if (!answered) {
        return std::nullopt;
    }
    const std::string& reply = *answered;
    if (reply.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t rate = 0;
    // Starts at the last byte, the highest: 00 C2 01 00 grows through 0x1 and 0x1C2 to 0x1C200,
    // which is 115200. Without the cast to unsigned, a char such as C2 could be sign-extended and
    // spoil the upper bits.
    for (int i = 3; i >= 0; --i) {
        rate = (rate << 8) | static_cast<std::uint8_t>(reply[static_cast<std::size_t>(i)]);
    }
    if (!IsKnownBaudrate(rate)) {
        return std::nullopt;
    }
    return static_cast<kesto::UartBaudrate>(rate);
}

std::optional<kesto::UartParityBit> RawGatewayDataTransceiver::GetParityBit()
{
    const auto reply = Transact(kGetParity, "0", 1);
    if (!reply || reply->empty()) {
        return std::nullopt;
    }
    return static_cast<kesto::UartParityBit>(static_cast<std::uint8_t>((*reply)[0]));
}

bool RawGatewayDataTransceiver::Flush()
{
    if (socket_ < 0) {
        return false;
    }
    // Held for the whole flush, so requests from other threads wait until it ends.
    const std::lock_guard<std::recursive_mutex> lock(io_);
    char buffer[512];
    // A gateway that never stops sending would otherwise keep the flush for ever.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(kFlushLimitMilliseconds);
    for (;;) {
        // Bounded by the read time-out, also before one was ever set.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        // With a time-out of 0 poll does not wait, and only bytes already there are dropped.
        const int wait = static_cast<int>(std::min<long long>(left, timeout_.load()));
        struct pollfd waitFor {socket_, POLLIN, 0};
        if (left <= 0 || ::poll(&waitFor, 1, wait) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            return false;
        }
    }
}

// True means queued, not sent. At most one request per key waits; one the worker has already taken
// is no longer in requests_ and cannot be replaced.
bool RawGatewayDataTransceiver::Queue(const std::string& key, std::uint8_t command, const std::string& data,
                                      ReplyHandler done)
{
    if (socket_ < 0) {
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(requestsMutex_);
        if (stop_) {
            return false;
        }
        // Started by the first request, under the mutex, so that two first callers cannot start
        // two workers.
        if (!worker_.joinable()) {
            worker_ = std::thread([this] { RunRequests(); });
        }
        Request request{key, command, data, std::move(done)};
        const auto queued = std::find_if(requests_.begin(), requests_.end(),
                                         [&key](const Request& waiting) { return waiting.key == key; });
        // The newer request takes the old one's place in the order, and the old one's handler is
        // never called. A hundred switches made during one pending reply leave a single request
        // with the last level.
        if (queued != requests_.end()) {
            *queued = std::move(request);
        } else {
            requests_.push_back(std::move(request));
        }
    }
    // The worker and WaitForRequests sleep on the same condition, so waking just one could wake
    // the wrong one.
    requestsChanged_.notify_all();
    return true;
}

bool RawGatewayDataTransceiver::WaitForRequests(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(requestsMutex_);
    // An empty queue is not enough: the last request leaves it before it is sent, and running_
    // covers the time until its handler has returned.
    return requestsChanged_.wait_for(lock, limit, [this] { return requests_.empty() && !running_; });
}

void RawGatewayDataTransceiver::RunRequests()
{
    const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kHeadGateway);
    std::unique_lock<std::mutex> lock(requestsMutex_);
    for (;;) {
        requestsChanged_.wait(lock, [this] { return stop_ || !requests_.empty(); });
        // Tested before the queue, so stopping does not first work through what is waiting.
        if (stop_) {
            return;
        }
        Request request = std::move(requests_.front());
        requests_.pop_front();
        // Set before the mutex is released, or WaitForRequests could see an empty queue and return
        // with the request still under way.
        running_ = true;
        lock.unlock();
        const auto reply = Transact(request.command, request.data, 1);
        std::optional<std::uint8_t> byte;
        if (reply && !reply->empty()) {
            byte = static_cast<std::uint8_t>((*reply)[0]);
        }
        // Any byte counts as an answer, whatever its value; a failed send or silence does not.
        // Written before running_ is cleared, so it is current once WaitForRequests returns true.
        answering_ = byte.has_value();
        if (request.done) {
            // Runs on the worker thread without requestsMutex_, so a handler may call Queue but
            // must lock the data it shares.
            request.done(byte);
        }
        lock.lock();
        running_ = false;
        requestsChanged_.notify_all();
    }
}

std::shared_ptr<kesto::IGpio> RawGatewayDataTransceiver::GenerateGpio(unsigned chip, unsigned line)
{
    // The GPIO object shares ownership and keeps the connection alive. The transceiver itself must
    // be held by a shared_ptr, or shared_from_this throws.
    return std::make_shared<RawGatewayGpio>(shared_from_this(), chip, line);
}

RawGatewayGpio::RawGatewayGpio(std::shared_ptr<RawGatewayDataTransceiver> transceiver, unsigned chip,
                               unsigned line) :
    transceiver_(std::move(transceiver)), chip_(chip), line_(line)
{
}

bool RawGatewayGpio::Request(const char* kind, std::uint8_t command, std::uint8_t value,
                             RawGatewayDataTransceiver::ReplyHandler done)
{
    const std::string data{static_cast<char>(chip_ & 0xFF), static_cast<char>(line_ & 0xFF),
                           static_cast<char>(value)};
    // The kind is part of the key, so a waiting read does not displace a switch of the same line,
    // while input and output modes do replace each other.
    const std::string key = std::to_string(chip_) + "/" + std::to_string(line_) + "/" + kind;
    return transceiver_->Queue(key, command, data, std::move(done));
}

bool RawGatewayGpio::SetToInput()
{
    // IsAnswering tells how an earlier request went, possibly one for another line: the first call
    // to a silent gateway can return true and a later one false.
    return Request("mode", kGpioInput, 0, {}) && transceiver_->IsAnswering();
}

bool RawGatewayGpio::SetToOutput(bool initial)
{
    return Request("mode", kGpioOutput, initial ? 1 : 0, {}) && transceiver_->IsAnswering();
}

bool RawGatewayGpio::SetGpio(bool level)
{
    return Request("level", kGpioSet, level ? 1 : 0, {}) && transceiver_->IsAnswering();
}

bool RawGatewayGpio::GetGpio(bool* level)
{
    const auto known = GetGpio();
    if (!known) {
        return false;
    }
    // A null pointer is allowed and merely asks whether the level is known.
    if (level != nullptr) {
        *level = *known;
    }
    return true;
}

std::optional<bool> RawGatewayGpio::GetGpio()
{
    // The level read last; a new read is queued for the next call.
    Request("read", kGpioGet, 0, [level = level_](std::optional<std::uint8_t> reply) {
        // Runs on the worker thread, hence the lock; it uses its own copy of level_ and does not
        // touch the GPIO object.
        const std::lock_guard<std::mutex> lock(level->mutex);
        // Only 0x01 reads as high; 0x02, for instance, gives false. Without a reply the old level
        // is forgotten rather than returned as if still current.
        level->level = reply ? std::optional<bool>(*reply == 0x01) : std::nullopt;
    });
    const std::lock_guard<std::mutex> lock(level_->mutex);
    return level_->level;
}

}  // namespace korvan::gas
