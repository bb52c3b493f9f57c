/*
 * Splits outgoing messages into data link packets and rebuilds incoming ones. A send stamps the
 * packets of one message with the same counter; a receive feeds packets to a Reassembler, where
 * the first one fixes form, counter and length for those that follow, until no segment is
 * outstanding. When a packet with a different counter arrives midway, the current message is given
 * up with kPackageLoss and that packet waits in kept_ to open the next receive. The output string
 * may be partly filled by then, so it counts as a message on kSuccess only.
 */
#include "kesto-simplehead/comm/Transport.h"

#include <algorithm>
#include <vector>

namespace kesto {
namespace {

using comm::ErrorCode;

std::uint8_t Byte(const std::string& packet, std::size_t index)
{
    return static_cast<std::uint8_t>(packet[index]);
}

// Puts one message together from its packets. Every length the sender states is
// checked against the message's first packet and the caller's maximum before a
// byte is copied, so a forged segment can neither write outside the message nor
// leave a hole in it unnoticed.
class Reassembler {
public:
    Reassembler(std::string* output, std::size_t maxSize) : output_(output), maxSize_(maxSize) {}

    // Start sets form_ after its checks, and neither form value is 0, so a refused first packet
    // leaves this true.
    bool IsEmpty() const { return form_ == 0; }
    bool BelongsTo(const std::string& packet) const
    {
        // Two bytes are the least that carry form and counter; Start relies on this when it
        // subtracts 2 from the size.
        return packet.size() >= 2 && (IsEmpty() || Byte(packet, 1) == counter_);
    }
    bool IsComplete() const
    {
        // Tested for emptiness since all_of is true for an empty range, which would make an
        // unstarted message complete.
        return !received_.empty() && std::all_of(received_.begin(), received_.end(), [](bool bit) { return bit; });
    }
    bool TooLarge() const { return tooLarge_; }

    ErrorCode Add(const std::string& packet)
    {
        if (IsEmpty()) {
            const ErrorCode first = Start(packet);
            if (first != comm::kSuccess) {
                return first;
            }
        }
        if (form_ == Transport::kSingleForm) {
            received_[0] = true;
            if (!tooLarge_) {
                output_->assign(packet, 2);
            }
            return comm::kSuccess;
        }
        return AddSegment(packet);
    }

private:
    ErrorCode Start(const std::string& packet)
    {
        const std::uint8_t form = Byte(packet, 0);
        if (form == Transport::kSingleForm) {
            total_ = packet.size() - 2;
            if (total_ == 0) {
                return comm::kIllFormattedData;
            }
            count_ = 1;
        } else if (form == Transport::kSegmentedForm) {
            if (packet.size() <= Transport::kSegmentHeaderSize) {
                return comm::kIllFormattedData;
            }
            total_ = static_cast<std::size_t>(Byte(packet, 2)) | (static_cast<std::size_t>(Byte(packet, 3)) << 8);
            if (total_ == 0 || total_ > Transport::kMaxMessageSize) {
                return comm::kIllFormattedData;
            }
            // Rounds up: length bytes F4 01 give 500 and 2 segments, while 501 gives 3. The
            // maximum of 64000 gives 256, so the index still fits one byte.
            count_ = (total_ + Transport::kSegmentDataSize - 1) / Transport::kSegmentDataSize;
        } else {
            return comm::kIllFormattedData;
        }
        form_ = form;
        counter_ = Byte(packet, 1);
        received_.assign(count_, false);
        // A message over the limit is still tracked to its last segment, which takes its packets
        // off the link.
        tooLarge_ = total_ > maxSize_;
        if (!tooLarge_) {
            // Sized in full now, so that segments can be put in place in any order.
            output_->assign(total_, '\0');
        }
        return comm::kSuccess;
    }

    ErrorCode AddSegment(const std::string& packet)
    {
        if (packet.size() <= Transport::kSegmentHeaderSize) {
            return comm::kIllFormattedData;
        }
        const std::size_t total =
            static_cast<std::size_t>(Byte(packet, 2)) | (static_cast<std::size_t>(Byte(packet, 3)) << 8);
        const std::size_t index = Byte(packet, 4);
        if (total != total_ || index >= count_) {
            return comm::kIllFormattedData;
        }
        const std::size_t offset = index * Transport::kSegmentDataSize;
        // Only the last segment may be shorter: of 501 bytes, index 2 starts at 500 and must hold
        // exactly 1. The subtraction cannot wrap, as index is below count_.
        const std::size_t expected = std::min(Transport::kSegmentDataSize, total_ - offset);
        const std::size_t length = packet.size() - Transport::kSegmentHeaderSize;
        if (length != expected) {
            return comm::kIllFormattedData;
        }
        if (!tooLarge_) {
            output_->replace(offset, length, packet, Transport::kSegmentHeaderSize, length);
        }
        // A repeated segment overwrites its own place and does not bring the message closer to
        // completion.
        received_[index] = true;
        return comm::kSuccess;
    }

    std::string* output_;
    std::size_t maxSize_;
    std::uint8_t form_ = 0;
    std::uint8_t counter_ = 0;
    std::size_t total_ = 0;
    std::size_t count_ = 0;
    bool tooLarge_ = false;
    std::vector<bool> received_;
};

}  // namespace

Transport::Transport(std::shared_ptr<IDataLink> link) : link_(std::move(link))
{
    kept_.reserve(DataLinkPackage::kMaxPayloadSize);
}

ErrorCode Transport::SendOverTransport(const std::string& message)
{
    const std::size_t n = message.size();
    if (n > kMaxMessageSize) {
        return comm::kPayloadTooLarge;
    }
    // Taken even for an empty message, which sends no packet; after 255 it goes on with 0.
    const std::uint8_t counter = counter_++;
    if (n == 0) {
        return comm::kSuccess;
    }
    std::string packet;
    packet.reserve(DataLinkPackage::kMaxPayloadSize);
    auto send = [this, &packet]() -> ErrorCode {
        const ErrorCode result = link_->SendOverDataLink(packet);
        if (result == comm::kCommunicationError || result == comm::kNoConnection) {
            return result;
        }
        return comm::kSuccess;
    };
    // 253 bytes with a header of 2, or 250 with a header of 5, fill the data link's 255 exactly.
    if (n <= kMaxSingleSize) {
        packet.push_back(static_cast<char>(kSingleForm));
        packet.push_back(static_cast<char>(counter));
        packet += message;
        return send();
    }
    const std::size_t count = (n + kSegmentDataSize - 1) / kSegmentDataSize;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * kSegmentDataSize;
        packet.clear();
        packet.push_back(static_cast<char>(kSegmentedForm));
        packet.push_back(static_cast<char>(counter));
        packet.push_back(static_cast<char>(n & 0xFF));
        packet.push_back(static_cast<char>(n >> 8));
        packet.push_back(static_cast<char>(i));
        packet.append(message, offset, std::min(kSegmentDataSize, n - offset));
        // One failed segment ends the send, as the rest could not complete the message at the
        // receiver.
        const ErrorCode result = send();
        if (result != comm::kSuccess) {
            return result;
        }
    }
    return comm::kSuccess;
}

ErrorCode Transport::ReceiveOverTransport(std::string* message)
{
    return ReceiveOverTransport(message, kMaxMessageSize);
}

ErrorCode Transport::ReceiveOverTransport(std::string* message, std::size_t maxSize)
{
    Reassembler reassembler(message, std::min(maxSize, kMaxMessageSize));
    auto finish = [&reassembler]() {
        return reassembler.TooLarge() ? comm::kPayloadTooLarge : comm::kSuccess;
    };
    if (!kept_.empty()) {
        // A packet of another message ended the previous receive; it starts this
        // one and may be the whole message.
        const std::string packet = std::move(kept_);
        // A moved-from string has no guaranteed content, so it is emptied explicitly.
        kept_.clear();
        if (reassembler.Add(packet) != comm::kSuccess) {
            // A kept packet that is refused is dropped without failing this receive. The assembler
            // is replaced because Start may have succeeded before AddSegment refused the packet.
            reassembler = Reassembler(message, std::min(maxSize, kMaxMessageSize));
        } else if (reassembler.IsComplete()) {
            return finish();
        }
    }
    for (;;) {
        kept_.clear();
        const ErrorCode received = link_->ReceiveOverDataLink(&kept_);
        if (received != comm::kSuccess) {
            kept_.clear();
            return received;
        }
        if (kept_.empty()) {
            continue;
        }
        if (!reassembler.BelongsTo(kept_)) {
            // Too short to start another message, so it is not kept.
            if (kept_.size() < 2) {
                kept_.clear();
                return comm::kIllFormattedData;
            }
            return comm::kPackageLoss;
        }
        const ErrorCode added = reassembler.Add(kept_);
        // Emptied before the result is looked at, so that a refused packet does not open the next
        // receive.
        kept_.clear();
        if (added != comm::kSuccess) {
            return added;
        }
        if (reassembler.IsComplete()) {
            return finish();
        }
    }
}

}  // namespace kesto
