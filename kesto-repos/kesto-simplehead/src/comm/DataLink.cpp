/*
 * Delivers single payloads over the raw byte link by stop and wait: a packet is written, then the
 * line is read until an acknowledgement, a refusal or silence decides whether to finish, repeat or
 * resynchronise. Sending and receiving share the start, header and payload readers, in which an
 * incomplete read counts as a time-out. They also share held_, which a send fills with data
 * packets that crossed its own and later receives empty before they touch the line. Both
 * directions consume the same incoming bytes, so a send and a receive must not run at once.
 */
#include "kesto-simplehead/comm/DataLink.h"

#include <cassert>

#include "kesto-simplehead/comm/Crc8.h"

namespace kesto {
namespace {

using comm::ErrorCode;

// The length is given because the packets contain a zero byte, at which a plain C string would
// end.
const std::string kAckPackage("\xAC\x00\xCA", 3);
const std::string kNakPackage("\x53\x00\x4B", 3);
const std::string kResyncSequence(DataLink::kResyncLength, '\0');

// Packets the head sent while a send waited for its acknowledgement; more than
// one whole message of them is not kept.
constexpr std::size_t kMaxHeldPackets = 256;

std::uint8_t HeaderCrc(std::uint8_t start, std::size_t length)
{
    const char header[2] = {static_cast<char>(start), static_cast<char>(length & 0xFF)};
    return comm::CalculateCrc8(std::string_view(header, 2));
}

}  // namespace

// The size check in SendOverDataLink must come first: the assertion vanishes in builds with
// NDEBUG, and the length is cut to one byte, so 256 would go out as 0.
DataLinkPackage::DataLinkPackage(const std::string& payload_) :
    payload(payload_),
    headerCrc(HeaderCrc(kStartByte, payload_.size())),
    payloadCrc(comm::CalculateCrc8(payload_))
{
    assert(payload.size() <= kMaxPayloadSize && "payload.size() <= kMaxPayloadSize");
}

DataLink::DataLink(std::shared_ptr<IRawDataTransceiver> transceiver, int maxSendAttempts) :
    maxSendAttempts_(maxSendAttempts), transceiver_(std::move(transceiver))
{
}

// A short read gives an empty string and its bytes are dropped, so callers test for emptiness
// alone. They ask for at least one byte, which keeps empty from meaning success.
std::string DataLink::ReadExactly(std::size_t n)
{
    std::string bytes = transceiver_->Read(n);
    if (bytes.size() != n) {
        return {};
    }
    return bytes;
}

ErrorCode DataLink::ReadStartByte(std::uint8_t* start)
{
    const std::string byte = ReadExactly(1);
    if (byte.empty()) {
        return comm::kTimeout;
    }
    *start = static_cast<std::uint8_t>(byte[0]);
    if (*start == DataLinkPackage::kStartByte || *start == kAckStart || *start == kNakStart) {
        return comm::kSuccess;
    }
    return comm::kCommunicationError;
}

ErrorCode DataLink::ReadHeader(std::uint8_t start, std::uint8_t* length)
{
    const std::string rest = ReadExactly(2);
    if (rest.empty()) {
        return comm::kTimeout;
    }
    // The start byte was taken off the line earlier but is covered by the check, so it goes back
    // in front.
    const std::string header = std::string(1, static_cast<char>(start)) + rest;
    if (!comm::IsCrc8Valid(header)) {
        return comm::kInvalidCheckSum;
    }
    *length = static_cast<std::uint8_t>(rest[0]);
    return comm::kSuccess;
}

ErrorCode DataLink::ReadPayload(std::uint8_t length, std::string* payload)
{
    // One byte more than the length says, for the check byte: length 255 reads 256 bytes.
    std::string bytes = ReadExactly(static_cast<std::size_t>(length) + 1);
    if (bytes.empty()) {
        return comm::kTimeout;
    }
    if (!comm::IsCrc8Valid(bytes)) {
        return comm::kInvalidCheckSum;
    }
    if (payload != nullptr) {
        bytes.pop_back();
        *payload = std::move(bytes);
    }
    return comm::kSuccess;
}

ErrorCode DataLink::SendOverDataLink(const std::string& payload)
{
    if (payload.size() > DataLinkPackage::kMaxPayloadSize) {
        return comm::kPayloadTooLarge;
    }
    const DataLinkPackage package(payload);
    return SendPackage(package);
}

// Makes at least one attempt whatever the limit. A refusal leads straight to a repetition, while
// silence first goes through resynchronisation; a second silence gives kNoConnection, and running
// out of attempts gives kCommunicationError.
ErrorCode DataLink::SendPackage(const DataLinkPackage& package)
{
    int attempts = 0;
    bool resynchronised = false;
    do {
        ++attempts;
        transceiver_->Write(package.startByte);
        transceiver_->Write(static_cast<std::uint8_t>(package.payload.size()));
        transceiver_->Write(package.headerCrc);
        // An empty payload has no check byte either; both readers skip ReadPayload for length 0 in
        // the same way.
        if (!package.payload.empty()) {
            transceiver_->Write(package.payload);
            transceiver_->Write(package.payloadCrc);
        }
        const ErrorCode result = WaitForAcknowledge();
        if (result == comm::kSuccess) {
            return comm::kSuccess;
        }
        // Past the deadline the caller has given up on this packet: zero bytes or
        // a repetition now would only leave a copy of a command already reported
        // as failed for a head that comes back later.
        if (IsPastDeadline()) {
            return comm::kNoConnection;
        }
        if (result == comm::kTimeout) {
            if (resynchronised) {
                return comm::kNoConnection;
            }
            // An acknowledgement drawn out by the zero bytes is taken as the one for this packet,
            // so it is not sent again.
            if (Resynchronise()) {
                return comm::kSuccess;
            }
            if (IsPastDeadline()) {
                return comm::kNoConnection;
            }
            resynchronised = true;
        }
    } while (attempts < maxSendAttempts_);
    return comm::kCommunicationError;
}

ErrorCode DataLink::WaitForAcknowledge()
{
    for (;;) {
        std::uint8_t start = 0;
        const ErrorCode read = ReadStartByte(&start);
        if (read == comm::kTimeout) {
            return comm::kTimeout;
        }
        if (read != comm::kSuccess) {
            continue;
        }
        if (start == kAckStart || start == kNakStart) {
            const std::string rest = ReadExactly(2);
            if (rest.empty()) {
                return comm::kTimeout;
            }
            if (start == kAckStart) {
                // A garbled acknowledgement counts as a loss and causes a repetition, so the head
                // may get the same packet twice. A garbled refusal is skipped and the search goes
                // on.
                return rest == kAckPackage.substr(1) ? comm::kSuccess : comm::kPackageLoss;
            }
            if (rest == kNakPackage.substr(1)) {
                return comm::kPackageLoss;
            }
            continue;
        }
        // The head sent a data packet instead of the acknowledgement: take it in,
        // so that the next receive delivers it, and treat the wait as timed out.
        std::uint8_t length = 0;
        const ErrorCode header = ReadHeader(start, &length);
        if (header == comm::kTimeout) {
            return comm::kTimeout;
        }
        if (header != comm::kSuccess) {
            continue;
        }
        std::string payload;
        // A good packet is acknowledged at once, since the receive that later takes it from held_
        // writes nothing. A damaged payload gets no answer here.
        if (length == 0 || ReadPayload(length, &payload) == comm::kSuccess) {
            transceiver_->Write(kAckPackage);
            if (!payload.empty() && held_.size() < kMaxHeldPackets) {
                held_.push_back(std::move(payload));
            }
        }
        return comm::kTimeout;
    }
}

bool DataLink::IsPastDeadline() const
{
    const auto deadline = transceiver_->GetReadDeadline();
    return deadline && IRawDataTransceiver::Clock::now() >= *deadline;
}

bool DataLink::Resynchronise()
{
    // 16 rounds of 16 zero bytes make 256, as many as the longest payload and its check byte
    // together, enough to fill up a packet the head is still waiting to finish. Silence or an
    // unknown answer starts the next round.
    for (int i = 0; i < kResyncTries && !IsPastDeadline(); ++i) {
        transceiver_->Write(kResyncSequence);
        const std::string answer = ReadExactly(3);
        if (answer == kAckPackage) {
            return true;
        }
        if (answer == kNakPackage) {
            return false;
        }
    }
    return false;
}

ErrorCode DataLink::ReceiveOverDataLink(std::string* payload)
{
    if (!held_.empty()) {
        *payload = std::move(held_.front());
        held_.pop_front();
        return comm::kSuccess;
    }
    for (;;) {
        std::uint8_t start = 0;
        const ErrorCode read = ReadStartByte(&start);
        if (read == comm::kTimeout) {
            return comm::kTimeout;
        }
        if (read != comm::kSuccess) {
            continue;  // a stray byte
        }
        std::uint8_t length = 0;
        ErrorCode result = ReadHeader(start, &length);
        if (result == comm::kTimeout) {
            return comm::kTimeout;
        }
        std::string data;
        if (result == comm::kSuccess && length > 0) {
            result = ReadPayload(length, &data);
            if (result == comm::kTimeout) {
                return comm::kTimeout;
            }
        }
        // Damage to a data packet is answered with a refusal and the wait goes on, while damage
        // after an acknowledgement start byte ends the receive, as there is nothing to ask for
        // again.
        if (result != comm::kSuccess) {
            if (start != DataLinkPackage::kStartByte) {
                return comm::kInvalidCheckSum;
            }
            transceiver_->Write(kNakPackage);
            continue;
        }
        if (start != DataLinkPackage::kStartByte) {
            continue;  // a late or stray acknowledgement carries nothing for us
        }
        // Acknowledged before the test for emptiness, as the sender of an empty packet waits for
        // an answer too.
        transceiver_->Write(kAckPackage);
        if (data.empty()) {
            continue;  // an empty data packet carries nothing either
        }
        *payload = std::move(data);
        return comm::kSuccess;
    }
}

}  // namespace kesto
