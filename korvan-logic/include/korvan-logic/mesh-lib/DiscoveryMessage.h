#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvan-logic/mesh-lib/Store.h"

namespace kesto::mesh {

// Longest discovery datagram, sent or accepted.
constexpr std::size_t kMaxDiscoveryDatagram = 1024;

// The form of the datagram, the proofs and the store hash. Instruments compare
// hashes and answer each other's requests only when they speak the same one;
// "Version" is the program's version and only informs.
constexpr const char* kMeshProtocol = "3";

// What one discovery datagram says about its sender's store.
struct DiscoveryMessage {
    std::string hash;
    std::string name;
    std::string siteId;
    // The sender's clock when it built the datagram; absent when it sent none.
    std::optional<std::int64_t> utcTime;
    std::string version = "unknown";
    // What proves the site secret: a challenge of the sender's, which a peer
    // answers when it asks for the sender's store, and the code over all the
    // members above and the challenge. Empty when the sender has no secret.
    std::string challenge;
    std::string auth;
    // The sending process's instance (MeshAuth::Instance) and the number of
    // this datagram among its datagrams: a datagram not newer than one already
    // taken from that instance is a replay.
    std::string instance;
    std::optional<std::int64_t> sequence;
    // The sender's IPv4 addresses, comma-separated: a datagram is taken only
    // from one of them, so a copy sent from another host proves nothing.
    std::string addresses;
    std::string protocol;
};

class MeshAuth;

// The code that proves a datagram was made with the site secret.
std::string SignDiscoveryMessage(const MeshAuth& auth, const DiscoveryMessage& message);
bool VerifyDiscoveryMessage(const MeshAuth& auth, const DiscoveryMessage& message);

// The datagram text: one JSON object, members in key order, as this
// instrument's peers read it.
std::string BuildDiscoveryDatagram(const DiscoveryMessage& message);

// The outcome of reading one datagram: the message, or why it was refused.
struct DiscoveryParse {
    std::optional<DiscoveryMessage> message;
    std::string error;
};

// Reads a received datagram. Refused: more than kMaxDiscoveryDatagram bytes,
// text that is not JSON, a root that is not an object, or a known member of the
// wrong type ("UTCTime" and "Sequence" not whole numbers, the others not text). Absent or
// null members take their defaults; members it does not know are passed over.
DiscoveryParse ParseDiscoveryDatagram(std::string_view datagram);

// Datagram bytes made safe for one log line: printable ASCII as it is, every
// other byte as \xNN.
std::string PrintableDatagram(std::string_view datagram);

// Whole seconds of the real-time clock; 0, with a log line, when it cannot be
// read.
std::int64_t ReadRealtimeUtcClock();

// Dotted-decimal text of an IPv4 socket address.
std::string AddressText(const sockaddr_in& address);

// True when address is one of the comma-separated addresses of list.
bool ListsAddress(std::string_view list, std::string_view address);

// One instrument heard on the network, with its latest datagram.
class DiscoveredHost : public IStoreMetadata {
public:
    DiscoveredHost(const sockaddr_in& sender, std::int64_t receiveTime, const DiscoveryMessage& message);

    std::string GetHash() const override { return hash_; }
    std::string GetName() const override { return name_; }
    std::string GetIpAddress() const { return AddressText(sender_); }
    const sockaddr_in& GetSender() const { return sender_; }
    std::int64_t GetReceiveTime() const { return receiveTime_; }
    std::int64_t GetUtcTime() const { return utcTime_; }
    const std::string& GetVersion() const { return version_; }
    const std::string& GetSiteId() const { return siteId_; }
    const DiscoveryMessage& GetMessage() const { return message_; }

    // Takes the receive time, clock, version, hash, name, site id and proof of
    // a newer record of the same host.
    void Update(const DiscoveredHost& newer);

private:
    sockaddr_in sender_;
    std::int64_t receiveTime_;
    std::int64_t utcTime_;
    std::string version_;
    std::string hash_;
    std::string name_;
    std::string siteId_;
    DiscoveryMessage message_;
};

}  // namespace kesto::mesh
