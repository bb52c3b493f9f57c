#pragma once

#include <optional>
#include <string>

namespace korvan::user {

// Whether the instrument runs without users (0) or with user management (1).
enum class UserManagementMode : int {
    kUserless = 0,
    kUserManagementEnabled = 1,
};

// "userless mode", "user management enabled"; "invalid mode" for anything else.
std::string UserManagementModeToString(UserManagementMode mode);
// The two texts above, exactly; anything else is no mode at all (logged as an
// error): a damaged word must never open the instrument to everyone.
std::optional<UserManagementMode> UserManagementModeFromString(const std::string& text);

}  // namespace korvan::user
