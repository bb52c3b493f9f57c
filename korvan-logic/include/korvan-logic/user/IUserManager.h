#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvan::user {

// Identifier of one login session; 0 means none.
using SessionId = std::uint64_t;

class IUserManager {
public:
    virtual ~IUserManager() = default;
    // First and last name of the session's user; empty when the session has no user.
    virtual std::optional<std::pair<std::string, std::string>> GetUserFullName(SessionId session) = 0;
};

}  // namespace korvan::user
