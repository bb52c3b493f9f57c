#pragma once

#include <string>

namespace korvan::user {

// Whether the instrument runs without users (0) or with user management (1).
enum class UserManagementMode : int {
    kUserless = 0,
    kUserManagementEnabled = 1,
};

// "userless mode", "user management enabled"; "invalid mode" for anything else.
std::string UserManagementModeToString(UserManagementMode mode);
// The two texts above; anything else is logged as an error and gives kUserless.
UserManagementMode StringToUserManagementMode(const std::string& text);

}  // namespace korvan::user
