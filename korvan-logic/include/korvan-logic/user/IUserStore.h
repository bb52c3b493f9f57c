/*
 * Abstracts user look-up, password checks, blocking and failed-login counting behind calls keyed
 * by unique name, so callers need not know which source answers. Changes to passwords and blocking
 * report an ErrorCode, while the counter calls return only a bool.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/user/IUser.h"

namespace korvan::user {

// One source of users: the local list, user-key tokens or the directory. An
// absent user is one the store holds no live record of.
class IUserStore {
public:
    virtual ~IUserStore() = default;
    virtual bool DoesUserExist(const std::string& uniqueName) = 0;
    virtual std::shared_ptr<IUser> GetUser(const std::string& uniqueName) = 0;
    // Not necessarily read-only: LocalUserStore re-hashes a record in an older hash form once the
    // password proves right.
    virtual bool IsPasswordCorrect(const std::string& uniqueName, const std::string& password) = 0;
    virtual kesto::ErrorCode SetPassword(const std::string& uniqueName, const std::string& password) = 0;
    virtual bool IsUserOfType(const std::string& uniqueName, const kesto::UserType& type) = 0;
    virtual bool IsUserOfType(const std::string& uniqueName, const std::set<kesto::UserType>& types) = 0;
    virtual std::vector<std::string> GetBlockedUsers() = 0;
    virtual bool IsUserBlocked(const std::string& uniqueName) = 0;
    virtual kesto::ErrorCode BlockUser(const std::string& uniqueName) = 0;
    virtual kesto::ErrorCode UnblockUser(const std::string& uniqueName) = 0;
    virtual unsigned int GetFailedLoginAttempts(const std::string& uniqueName) = 0;
    virtual bool IncrementFailedLoginAttempt(const std::string& uniqueName) = 0;
    virtual bool ResetLoginAttempts(const std::string& uniqueName) = 0;
    // An empty optional differs from a value of 0, and the type carries at most 255 months.
    virtual std::optional<std::uint8_t> GetPasswordValidityMonths(const std::string& uniqueName) = 0;
    // Returns nothing, so a caller cannot learn here whether clearing succeeded.
    virtual void ClearAllUsers() = 0;
};

}  // namespace korvan::user
