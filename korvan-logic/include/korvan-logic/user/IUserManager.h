#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"

namespace kesto {
class IJsonFile;
}

namespace korvan::user {

// Identifier of one login session; 0 means none and is never given to a session.
using SessionId = std::uint64_t;

// The users as components outside user management see them: who is behind a
// session, and the site operations that take a whole user list. The session
// queries answer empty for an identifier that no session has, and otherwise
// for the user the session was opened for, logged in or not.
class IUserManager {
public:
    virtual ~IUserManager() = default;
    virtual std::string GetSiteId() = 0;
    virtual std::optional<kesto::UserName> GetFullName(SessionId session) = 0;
    virtual std::optional<kesto::UserType> GetUserType(SessionId session) = 0;
    virtual std::optional<std::string> GetUniqueName(SessionId session) = 0;
    virtual std::optional<std::string> GetCompanyTag(SessionId session) = 0;
    virtual bool IsUserOfType(SessionId session, const kesto::UserType& type) = 0;
    virtual kesto::ErrorCode JoinExistingSiteWithLocalUserList(SessionId session,
                                                               std::shared_ptr<kesto::IJsonFile> userList) = 0;
    virtual kesto::ErrorCode RestoreLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList) = 0;
};

}  // namespace korvan::user
