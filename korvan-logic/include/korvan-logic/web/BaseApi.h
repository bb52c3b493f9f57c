#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kesto-utils/Enums.h"
#include "korvan-logic/web/Endpoint.h"

namespace korvan::util {
class IDevicePowerState;
}

namespace korvan::web {

// The checks' refusals, as the answers and the API document give them.
inline constexpr const char* kNoAccessRightsText = "ErrMsg:User has no access rights";
inline constexpr const char* kNotLoggedInText = "ErrMsg:You are not logged in right now";

// The toolkit endpoint work uses before it acts. The checks run on the main
// loop (they read the power state and the user manager) and return an empty
// pointer when the caller passes, else the complete refusal to return as is.
// A row's `check` runs one of them before its work; a work whose rights depend
// on a setting calls them itself.
struct BaseApi {
    // 503 "ErrMsg:Device is off" while the device is off; stand-by passes.
    static OutgoingResponsePtr CheckDeviceIsOn(util::IDevicePowerState* powerState);
    // 400 "ErrMsg:User has no access rights" unless the session's user is of an allowed type.
    static OutgoingResponsePtr CheckUserType(const std::set<kesto::UserType>& allowed,
                                             core::AppComponents* components, const Session& session);
    static OutgoingResponsePtr CheckDeviceAndUserType(const std::set<kesto::UserType>& allowed,
                                                      core::AppComponents* components, const Session& session);
    // While users are managed, 400 "ErrMsg:You are not logged in right now"
    // unless the session is logged in; in userless mode only the userless
    // session is known, and passes.
    static OutgoingResponsePtr CheckLoggedIn(core::AppComponents* components, const Session& session);
    // Device on, then CheckLoggedIn, then the user type.
    static OutgoingResponsePtr CheckAccessRights(const std::set<kesto::UserType>& allowed,
                                                 core::AppComponents* components, const Session& session);

    // Percent-decoding: "%" and two hex digits give that byte, "+" a blank; a
    // "%" without two hex digits after it is kept as it is.
    static std::string UrlDecode(const std::string& text);
};

// Pieces between the separators, empty ones kept ("a//b" gives "a", "", "b";
// "" gives one empty piece). The separator must not be empty.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator);

// Session numbers as hexadecimal text: "1A" and "1a" read 26, text not starting
// with a hex digit reads 0; 255 writes "ff".
std::uint64_t StringToUInt64(const std::string& text);
std::string UInt64ToString(std::uint64_t value);

}  // namespace korvan::web
