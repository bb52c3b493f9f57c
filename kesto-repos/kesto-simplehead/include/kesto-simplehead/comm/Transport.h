#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kesto-simplehead/comm/DataLink.h"

namespace kesto {

// Whole head messages of up to 64000 bytes over the data link: one packet
// (DA, counter, message) up to 253 bytes, else segments of 250 bytes
// (6D, counter, total length LE16, index, data).
class ITransport {
public:
    virtual ~ITransport() = default;
    virtual comm::ErrorCode SendOverTransport(const std::string& message) = 0;
    virtual comm::ErrorCode ReceiveOverTransport(std::string* message) = 0;
};

class Transport : public ITransport {
public:
    static constexpr std::size_t kMaxMessageSize = 64000;
    static constexpr std::size_t kSegmentDataSize = 250;
    static constexpr std::size_t kMaxSingleSize = 253;
    static constexpr std::size_t kSegmentHeaderSize = 5;
    static constexpr std::uint8_t kSingleForm = 0xDA;
    static constexpr std::uint8_t kSegmentedForm = 0x6D;

    explicit Transport(std::shared_ptr<IDataLink> link);

    comm::ErrorCode SendOverTransport(const std::string& message) override;
    // Receives one message of at most kMaxMessageSize bytes.
    comm::ErrorCode ReceiveOverTransport(std::string* message) override;
    // Receives one message of at most maxSize bytes; a longer one is read to its
    // end and refused with kPayloadTooLarge. A packet that contradicts the
    // message it belongs to gives kIllFormattedData; nothing is written beyond
    // the message's own length.
    comm::ErrorCode ReceiveOverTransport(std::string* message, std::size_t maxSize);

    std::uint8_t GetCounter() const { return counter_; }

private:
    std::shared_ptr<IDataLink> link_;
    std::uint8_t counter_ = 0;
    std::string kept_;
};

}  // namespace kesto
