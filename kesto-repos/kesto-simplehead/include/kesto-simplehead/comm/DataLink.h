#pragma once

#include <memory>
#include <deque>
#include <optional>
#include <string>

#include "kesto-simplehead/IRawDataTransceiver.h"
#include "kesto-simplehead/comm/ErrorCode.h"

namespace kesto {

// One payload of up to 255 bytes per packet: DA, length, header check, payload,
// payload check; acknowledged with AC 00 CA, refused with 53 00 4B.
class IDataLink {
public:
    virtual ~IDataLink() = default;
    virtual comm::ErrorCode SendOverDataLink(const std::string& payload) = 0;
    virtual comm::ErrorCode ReceiveOverDataLink(std::string* payload) = 0;
};

// One outgoing packet; refers to the caller's payload for the length of a send.
struct DataLinkPackage {
    static constexpr std::size_t kMaxPayloadSize = 255;
    static constexpr std::uint8_t kStartByte = 0xDA;

    explicit DataLinkPackage(const std::string& payload);

    std::uint8_t startByte = kStartByte;
    const std::string& payload;
    std::uint8_t headerCrc;
    std::uint8_t payloadCrc;
};

class DataLink : public IDataLink {
public:
    static constexpr std::uint8_t kAckStart = 0xAC;
    static constexpr std::uint8_t kNakStart = 0x53;
    static constexpr int kResyncTries = 16;
    static constexpr std::size_t kResyncLength = 16;

    DataLink(std::shared_ptr<IRawDataTransceiver> transceiver, int maxSendAttempts);

    // Waits for the acknowledgement and repeats the packet; resynchronises the
    // stream once per send when the head stays silent. Writes nothing more once
    // the transceiver's read deadline has passed.
    comm::ErrorCode SendOverDataLink(const std::string& payload) override;
    // The next good data packet; acknowledgement packets are skipped, damaged data
    // packets refused and waited for again. A data packet that came while a send
    // waited for its acknowledgement is returned first.
    comm::ErrorCode ReceiveOverDataLink(std::string* payload) override;

private:
    std::string ReadExactly(std::size_t n);
    comm::ErrorCode ReadStartByte(std::uint8_t* start);
    comm::ErrorCode ReadHeader(std::uint8_t start, std::uint8_t* length);
    comm::ErrorCode ReadPayload(std::uint8_t length, std::string* payload);
    comm::ErrorCode SendPackage(const DataLinkPackage& package);
    comm::ErrorCode WaitForAcknowledge();
    bool Resynchronise();
    // The transceiver's read deadline has passed: every read ends at once.
    bool IsPastDeadline() const;

    int maxSendAttempts_;
    std::shared_ptr<IRawDataTransceiver> transceiver_;
    // Data packets received (and acknowledged) while a send awaited its ACK.
    std::deque<std::string> held_;
};

}  // namespace kesto
