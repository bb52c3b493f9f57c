/*
 * Converts discovery messages to JSON datagrams and back, signs and verifies them, and holds the
 * record kept for each discovered host. A sender fills in the message, signs it, stores the result
 * in auth and then builds the datagram; changing another member after signing invalidates the
 * code. A receiver parses, verifies, checks the sender with ListsAddress and then creates a
 * DiscoveredHost. Parsing judges form alone and accepts absent members, so whether a message is
 * complete is decided in verification.
 */
#include "korvan-logic/mesh-lib/DiscoveryMessage.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include <sodium.h>

#include <json/reader.h>
#include <json/writer.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"

namespace kesto::mesh {
namespace {

// A datagram is at most 1024 bytes, so deeper nesting is never a real one.
constexpr int kNestingLimit = 16;

// An absent or null member succeeds and leaves the output as it was; only a present member of
// another type fails. An empty object therefore passes, while a Name of 5 is refused.
bool ReadText(const Json::Value& root, const char* name, std::string* out)
{
    const Json::Value& member = root[name];
    if (member.isNull()) {
        return true;
    }
    if (!member.isString()) {
        return false;
    }
    *out = member.asString();
    return true;
}

}  // namespace

std::string BuildDiscoveryDatagram(const DiscoveryMessage& message)
{
    Json::Value root(Json::objectValue);
    root["Hash"] = message.hash;
    root["Name"] = message.name;
    root["SiteID"] = message.siteId;
    // Tests whether a time is set, not its value, so a time of 0 is still written.
    if (message.utcTime) {
        root["UTCTime"] = Json::Int64{*message.utcTime};
    }
    root["Version"] = message.version;
    if (!message.challenge.empty()) {
        root["Challenge"] = message.challenge;
    }
    if (!message.auth.empty()) {
        root["Auth"] = message.auth;
    }
    if (!message.instance.empty()) {
        root["Instance"] = message.instance;
    }
    if (message.sequence) {
        root["Sequence"] = Json::Int64{*message.sequence};
    }
    if (!message.addresses.empty()) {
        root["Addresses"] = message.addresses;
    }
    if (!message.protocol.empty()) {
        root["Protocol"] = message.protocol;
    }
    // Layout and member order are free to change: the code is computed from the member values, not
    // from this text.
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

DiscoveryParse ParseDiscoveryDatagram(std::string_view datagram)
{
    DiscoveryParse result;
    if (datagram.size() > kMaxDiscoveryDatagram) {
        result.error = "datagram of " + std::to_string(datagram.size()) + " bytes is longer than " +
                       std::to_string(kMaxDiscoveryDatagram);
        return result;
    }
    // One reader per thread: making one costs more than reading a datagram,
    // and a receiver under a flood reads tens of thousands a second.
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["stackLimit"] = kNestingLimit;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(datagram.data(), datagram.data() + datagram.size(), &root, &errors);
    } catch (const std::exception& error) {
        // The reader throws instead of failing on some limits (nesting depth).
        errors = error.what();
    }
    if (!parsed) {
        result.error = "not JSON";
        return result;
    }
    // Text such as [1, 2] is valid JSON, but looking up members by name in anything other than an
    // object is an error in the JSON library, so this check has to come before the lookups.
    if (!root.isObject()) {
        result.error = "not a JSON object";
        return result;
    }
    // Filled separately and moved into the result at the very end, so a refused datagram leaves
    // result.message unset instead of half filled.
    DiscoveryMessage message;
    if (!ReadText(root, "Hash", &message.hash) || !ReadText(root, "Name", &message.name) ||
        !ReadText(root, "SiteID", &message.siteId) || !ReadText(root, "Version", &message.version) ||
        !ReadText(root, "Challenge", &message.challenge) || !ReadText(root, "Auth", &message.auth) ||
        !ReadText(root, "Instance", &message.instance) || !ReadText(root, "Addresses", &message.addresses) ||
        !ReadText(root, "Protocol", &message.protocol)) {
        result.error = "a member that must be text is not";
        return result;
    }
    const Json::Value& utcTime = root["UTCTime"];
    if (!utcTime.isNull()) {
        // Both tests are needed. 1.5 fails the first; 10000000000000000000 is whole but beyond the
        // signed 64-bit range, so it fails the second, where asInt64 would throw. 5.0 passes both
        // and is read as 5.
        if (!utcTime.isIntegral() || !utcTime.isInt64()) {
            result.error = "\"UTCTime\" is not a whole number of seconds";
            return result;
        }
        message.utcTime = utcTime.asInt64();
    }
    const Json::Value& sequence = root["Sequence"];
    if (!sequence.isNull()) {
        if (!sequence.isIntegral() || !sequence.isInt64()) {
            result.error = "\"Sequence\" is not a whole number";
            return result;
        }
        message.sequence = sequence.asInt64();
    }
    result.message = std::move(message);
    return result;
}

std::string PrintableDatagram(std::string_view datagram)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(datagram.size());
    for (const char c : datagram) {
        // Plain char may be signed, and a byte such as 0xc3 would then be negative and give a
        // wrong table index. As unsigned it splits into 12 and 3 and is written as \xc3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text.push_back(c);
        } else if (byte == '\\') {
            // Doubling the backslash keeps the output unambiguous: a newline byte becomes \x0a,
            // while those four characters sent literally become \\x0a.
            text += "\\\\";
        } else {
            text += "\\x";
            text.push_back(kHex[byte >> 4U]);
            text.push_back(kHex[byte & 0x0fU]);
        }
    }
    return text;
}

std::int64_t ReadRealtimeUtcClock()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        LOG(ERROR) << "clock_gettime(CLOCK_REALTIME, ...) failed: " << std::strerror(errno);
        // Failure is reported as 0, which a caller cannot tell from the epoch itself; only the log
        // shows the difference.
        return 0;
    }
    return static_cast<std::int64_t>(now.tv_sec);
}

std::string AddressText(const sockaddr_in& address)
{
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) == nullptr) {
        // ListsAddress matches no list against an empty address, so a failed conversion cannot
        // pass as a listed sender.
        return {};
    }
    return text.data();
}

// A message without a time is given the receive time, so the host then counts as having the same
// clock as this instrument.
DiscoveredHost::DiscoveredHost(const sockaddr_in& sender, std::int64_t receiveTime, const DiscoveryMessage& message) :
    sender_(sender),
    receiveTime_(receiveTime),
    utcTime_(message.utcTime.value_or(receiveTime)),
    version_(message.version),
    hash_(message.hash),
    name_(message.name),
    siteId_(message.siteId),
    message_(message)
{
}

// Takes over everything except sender_, so both records must be of the same host. The receiver
// ensures this by finding the record by its address. A changed source port is not picked up.
void DiscoveredHost::Update(const DiscoveredHost& newer)
{
    receiveTime_ = newer.receiveTime_;
    utcTime_ = newer.utcTime_;
    version_ = newer.version_;
    hash_ = newer.hash_;
    name_ = newer.name_;
    siteId_ = newer.siteId_;
    message_ = newer.message_;
}

bool ListsAddress(std::string_view list, std::string_view address)
{
    // The address does not change in the loop; the condition just refuses an empty one, which
    // would otherwise equal the empty item in "a,,b".
    while (!address.empty()) {
        const auto comma = list.find(',');
        // Compares whole items, so "host1" is not found in "host12,host3". Blanks are not trimmed.
        // Without a comma, substr takes the entire rest as the last item.
        if (list.substr(0, comma) == address) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

namespace {

// Every member the receiver acts on is under the code.
std::string CodeOf(const MeshAuth& auth, const DiscoveryMessage& message)
{
    // An unset number is signed as empty text and a zero as "0", so one cannot be swapped for the
    // other under the same code.
    const std::string utcTime = message.utcTime ? std::to_string(*message.utcTime) : std::string();
    const std::string sequence = message.sequence ? std::to_string(*message.sequence) : std::string();
    // Both sides must pass the same members in the same order. A member added to the message is
    // covered only once it is listed here, and listing it changes the code.
    return auth.Sign("discovery datagram",
                     {message.hash, message.name, message.siteId, utcTime, message.version, message.challenge,
                      message.instance, sequence, message.addresses, message.protocol});
}

}  // namespace

std::string SignDiscoveryMessage(const MeshAuth& auth, const DiscoveryMessage& message)
{
    return CodeOf(auth, message);
}

bool VerifyDiscoveryMessage(const MeshAuth& auth, const DiscoveryMessage& message)
{
    // These members may be absent after parsing, but the receiver depends on them: its freshness
    // check dereferences sequence without testing it, and its sender check needs the addresses.
    if (message.challenge.empty() || message.instance.empty() || !message.sequence || message.addresses.empty()) {
        return false;
    }
    const std::string expected = CodeOf(auth, message);
    // An empty expected code is refused first, or a message without auth would match it. Sizes
    // must agree because sodium_memcmp reads the same number of bytes from both; its running time
    // does not reveal where they differ.
    return !expected.empty() && expected.size() == message.auth.size() &&
           sodium_memcmp(expected.data(), message.auth.data(), expected.size()) == 0;
}

}  // namespace kesto::mesh
