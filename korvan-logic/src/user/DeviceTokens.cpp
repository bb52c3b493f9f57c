/*
 * Issues and recognises signed cookies that tell which device a login name was used on before. A
 * token holds a version byte, the issue time, a nonce and the name, followed by a MAC over all of
 * these, so nothing needs to be stored per device. Issuing builds and signs that layout;
 * recognising splits the request's cookie field, picks the cookie belonging to the name, and
 * checks MAC, name and age. Both sides depend on one secret key, and an empty key switches both
 * off.
 */
#include "korvan-logic/user/DeviceTokens.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"

namespace korvan::user {

namespace {

// crypto_auth takes the key as a bare pointer without a length, so a shorter key would be read
// past its end.
static_assert(DeviceTokens::kKeySize == crypto_auth_KEYBYTES);

constexpr std::uint8_t kTokenVersion = 1;
constexpr std::size_t kIssuedSize = 8;
constexpr std::size_t kNonceSize = 8;
// 1 + 8 + 8 = 17 bytes precede the name. With the 32-byte MAC, a token for "jdoe" has 17 + 4 + 32
// = 53 bytes, or 72 Base64 characters.
constexpr std::size_t kHeadSize = 1 + kIssuedSize + kNonceSize;
constexpr std::size_t kMacSize = crypto_auth_BYTES;
// Of the MAC, what names the device.
constexpr std::size_t kDeviceIdSize = 16;
// Longest cookie value of a token a browser sends back.
constexpr std::size_t kMaxTokenText = 4 * ((kHeadSize + DeviceTokens::kMaxName + kMacSize + 2) / 3);

bool SodiumReady()
{
    // sodium_init returns 1 when the library is already initialised, so repeated calls are fine
    // and only a negative result is a failure.
    if (sodium_init() < 0) {
        LOG(ERROR) << "Unable to initialise the crypto library";
        return false;
    }
    return true;
}

bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsCookieOctet(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // The gaps shut out the double quote, comma, semicolon and backslash, besides blanks, control
    // characters and bytes above 0x7E. The Base64 characters '+', '/' and '=' all pass.
    return u == 0x21 || (u >= 0x23 && u <= 0x2B) || (u >= 0x2D && u <= 0x3A) || (u >= 0x3C && u <= 0x5B) ||
           (u >= 0x5D && u <= 0x7E);
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

DeviceTokens::DeviceTokens(kesto::Binary key) : key_(std::move(key))
{
    if (key_.size() != kKeySize || !SodiumReady()) {
        // An empty key is accepted silently as "no tokens"; only a key that was given but cannot
        // be used is logged and wiped.
        if (!key_.empty()) {
            LOG(ERROR) << "The device token key is unusable <- no device is known by a token";
            sodium_memzero(key_.data(), key_.size());
        }
        key_.clear();
    }
}

DeviceTokens::~DeviceTokens()
{
    if (!key_.empty()) {
        sodium_memzero(key_.data(), key_.size());
    }
}

kesto::Binary DeviceTokens::RandomKey()
{
    kesto::Binary key(kKeySize);
    if (!SodiumReady()) {
        return {};
    }
    crypto_auth_keygen(key.data());
    return key;
}

std::string DeviceTokens::CookieName(const std::string& name)
{
    // The hash gives 16 hex digits, so any name fits a cookie name, and several users of one
    // browser keep separate cookies. It is not keyed and proves nothing; the MAC does that.
    unsigned char hash[8] = {};
    SodiumReady();
    crypto_generichash(hash, sizeof(hash), reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr,
                       0);
    return kCookiePrefix + kesto::BinaryToHexString(kesto::Binary(std::begin(hash), std::end(hash)));
}

std::optional<std::string> DeviceTokens::TokenValue(const std::string& name, kesto::DateTime issued,
                                                    const kesto::Binary& nonce) const
{
    if (key_.empty() || name.empty() || name.size() > kMaxName || nonce.size() != kNonceSize) {
        return std::nullopt;
    }
    kesto::Binary token;
    token.reserve(kHeadSize + name.size() + kMacSize);
    token.push_back(kTokenVersion);
    // Highest byte first: 258 is stored as six zero bytes, then 1 and 2. DeviceOf reads it back in
    // the same order.
    for (int shift = 56; shift >= 0; shift -= 8) {
        token.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(issued) >> shift));
    }
    token.insert(token.end(), nonce.begin(), nonce.end());
    token.insert(token.end(), name.begin(), name.end());
    const std::size_t signedSize = token.size();
    token.resize(signedSize + kMacSize);
    crypto_auth(token.data() + signedSize, token.data(), signedSize, key_.data());
    return kesto::EncodeBase64(token);
}

std::optional<std::string> DeviceTokens::IssueCookie(const std::string& name, kesto::DateTime issued) const
{
    if (key_.empty()) {
        return std::nullopt;
    }
    kesto::Binary nonce(kNonceSize);
    // The device id is cut from the MAC, so without the nonce two devices given a token for the
    // same name in the same second would share one id.
    randombytes_buf(nonce.data(), nonce.size());
    const auto value = TokenValue(name, issued, nonce);
    if (!value) {
        return std::nullopt;
    }
    return CookieName(name) + "=" + *value + "; Max-Age=" + std::to_string(kLifetimeSeconds) +
           "; Path=/api; HttpOnly; SameSite=Strict";
}

std::string DeviceTokens::DeviceOf(std::string_view cookieField, const std::string& name, kesto::DateTime now) const
{
    if (key_.empty() || name.empty() || name.size() > kMaxName) {
        return {};
    }
    const std::string cookie = CookieName(name);
    for (const auto& [pairName, value] : ParseCookieField(cookieField)) {
        if (pairName != cookie || value.size() > kMaxTokenText) {
            // A cookie that fails a check is skipped rather than ending the search, so a stale one
            // cannot hide a valid one of the same name further on.
            continue;
        }
        const auto token = kesto::DecodeBase64Checked(std::string(value));
        // The exact size is settled first: it keeps the version, MAC and name reads below inside
        // the token.
        if (!token || token->size() != kHeadSize + name.size() + kMacSize || (*token)[0] != kTokenVersion) {
            continue;
        }
        const std::size_t signedSize = token->size() - kMacSize;
        const std::uint8_t* mac = token->data() + signedSize;
        if (crypto_auth_verify(mac, token->data(), signedSize, key_.data()) != 0 ||
            std::memcmp(name.data(), token->data() + kHeadSize, name.size()) != 0) {
            continue;
        }
        std::uint64_t issued = 0;
        for (std::size_t i = 1; i <= kIssuedSize; ++i) {
            issued = (issued << 8) | (*token)[i];
        }
        // A token given "later" than now only tells that the clock was set back since.
        if (now - static_cast<kesto::DateTime>(issued) > kLifetimeSeconds) {
            continue;
        }
        return kesto::BinaryToHexString(kesto::Binary(mac, mac + kDeviceIdSize));
    }
    return {};
}

std::vector<std::pair<std::string_view, std::string_view>> DeviceTokens::ParseCookieField(std::string_view field)
{
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    if (field.size() > kMaxCookieField) {
        return pairs;
    }
    while (!field.empty() && pairs.size() < kMaxCookiePairs) {
        const auto end = field.find(';');
        const std::string_view pair = TrimBlanks(field.substr(0, end));
        // The field moves on before any continue below, so a malformed pair is dropped and the
        // loop still ends.
        field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
        // Splits at the first '=', which leaves Base64 padding in the value.
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = TrimBlanks(pair.substr(0, equals));
        std::string_view value = TrimBlanks(pair.substr(equals + 1));
        // The size check keeps a lone quote from counting as both ends; it stays in the value and
        // is then refused as a cookie octet.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar) ||
            !std::all_of(value.begin(), value.end(), IsCookieOctet)) {
            continue;
        }
        // The views point into the caller's field, which must outlive the result. An empty value
        // is kept.
        pairs.emplace_back(name, value);
    }
    return pairs;
}

}  // namespace korvan::user
