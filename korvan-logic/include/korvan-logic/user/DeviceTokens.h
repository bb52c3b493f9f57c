#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-utils/Types.h"

namespace korvan::user {

// Device tokens: what a browser that logged in as a name keeps, so that the
// instrument knows it again for that name (and its wrong passwords cost only
// its own waits, not those of everybody guessing the name). A token names the
// user and when it was given, and carries the instrument's MAC over both with
// a key of its own: nothing is written when one is given, and every token
// stays valid across restarts for as long as the key is kept.
//
// A token travels as a cookie, one per user name ("korvan-device-" and 16 hex
// digits of a hash of the name), HttpOnly, SameSite=Strict, for /api, for a year.
class DeviceTokens {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr const char* kCookiePrefix = "korvan-device-";
    // How long a token is taken, and how long the browser keeps its cookie.
    static constexpr std::int64_t kLifetimeSeconds = 365LL * 24 * 3600;
    // Longer Cookie fields are not read at all; nor more pairs than this.
    static constexpr std::size_t kMaxCookieField = 8192;
    static constexpr std::size_t kMaxCookiePairs = 64;
    // Longer user names get no token.
    static constexpr std::size_t kMaxName = 128;

    // A key of another size gives no token and takes none.
    explicit DeviceTokens(kesto::Binary key);
    // A random key of this run only: tokens it gives are valid until the end of the run.
    static kesto::Binary RandomKey();
    ~DeviceTokens();
    DeviceTokens(const DeviceTokens&) = delete;
    DeviceTokens& operator=(const DeviceTokens&) = delete;

    // The Set-Cookie field value of a new token for the name, given at issued
    // (seconds since the epoch); none without a usable key or for a name too long.
    std::optional<std::string> IssueCookie(const std::string& name, kesto::DateTime issued) const;
    // The device the Cookie field's token for the name stands for (an id of
    // the token, which no one can make without the key); empty when the field
    // holds no valid token for the name, or one given more than a lifetime
    // before now.
    std::string DeviceOf(std::string_view cookieField, const std::string& name, kesto::DateTime now) const;

    static std::string CookieName(const std::string& name);
    // The name=value pairs of a Cookie field ("a=b; c=d"), values without
    // their quotes. A pair that is not name=value with a token name and cookie
    // octets is skipped; a field over kMaxCookieField gives none, and pairs
    // after kMaxCookiePairs are not read.
    static std::vector<std::pair<std::string_view, std::string_view>> ParseCookieField(std::string_view field);

private:
    std::optional<std::string> TokenValue(const std::string& name, kesto::DateTime issued,
                                          const kesto::Binary& nonce) const;

    kesto::Binary key_;
};

}  // namespace korvan::user
