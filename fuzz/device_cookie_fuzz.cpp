// A Cookie field as a browser (or anyone) sends it with a password: split into
// its pairs, and the pair of a name's device token checked under a key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvan-logic/user/DeviceTokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const korvan::user::DeviceTokens tokens(korvan::user::DeviceTokens::RandomKey());
    static const std::string issued = [] {
        const auto cookie = tokens.IssueCookie("sa", 1'800'000'000).value_or("");
        return cookie.substr(0, cookie.find(';'));
    }();
    const std::string_view field(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : korvan::user::DeviceTokens::ParseCookieField(field)) {
        if (name.empty() || value.find(';') != std::string_view::npos) {
            __builtin_trap();
        }
    }
    tokens.DeviceOf(field, "sa", 1'800'000'000);
    // The field with a valid token among what came: still read in one pass.
    const std::string mixed = std::string(field) + "; " + issued;
    tokens.DeviceOf(mixed, "sa", 1'800'000'000);
    return 0;
}
