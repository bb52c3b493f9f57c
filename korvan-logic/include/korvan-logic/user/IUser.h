/*
 * Defines the one view of a user that the stores share, so that callers need not know where a user
 * comes from. Changes go through setters that answer with an error code, and a kind of user may
 * refuse them all, as ActiveDirectoryUser does. UserBase adds the type tests and a static check of
 * user data that needs no user object.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/PasswordRules.h"

namespace korvan {
// Bit set of the instrument models a user may use.
using AllowedModels = std::uint32_t;
}  // namespace korvan

namespace korvan::user {

// A user as every store hands it out: local, directory or token.
class IUser {
public:
    virtual ~IUser() = default;
    // The setters report failure only through the returned code, so callers have to look at it: a
    // directory user returns kRefused from each of them and stays unchanged.
    virtual kesto::ErrorCode SetUniqueName(const std::string& name) = 0;
    virtual kesto::ErrorCode SetFirstName(const std::string& name) = 0;
    virtual kesto::ErrorCode SetLastName(const std::string& name) = 0;
    virtual kesto::ErrorCode SetUserType(const kesto::UserType& type) = 0;
    virtual kesto::ErrorCode SetUserStatus(const kesto::UserStatus& status) = 0;
    virtual kesto::ErrorCode SetCompanyTag(const std::string& tag) = 0;
    virtual kesto::ErrorCode SetAllowedModels(const AllowedModels& models) = 0;
    virtual kesto::ErrorCode SetPassword(const std::string& password) = 0;
    virtual kesto::ErrorCode SetPasswordExpirationDate(kesto::DateTime date) = 0;
    virtual std::string GetUniqueName() = 0;
    virtual std::optional<std::string> GetFirstName() = 0;
    virtual std::optional<std::string> GetLastName() = 0;
    virtual std::optional<kesto::UserName> GetFullName() = 0;
    virtual kesto::UserType GetUserType() = 0;
    virtual kesto::UserStatus GetUserStatus() = 0;
    virtual std::optional<std::string> GetCompanyTag() = 0;
    // Combine and test this as bits, not as a number; a directory user returns 0, no bit set.
    virtual AllowedModels GetAllowedModels() = 0;
    virtual std::optional<std::uint8_t> GetPasswordValidityMonths() = 0;
    virtual std::optional<kesto::DateTime> GetPasswordExpirationDate() = 0;
    virtual bool IsUserOfType(const kesto::UserType& type) = 0;
    virtual bool IsUserOfType(const std::set<kesto::UserType>& types) = 0;
    // A password can be set but not read back. False does not mean that the user cannot log in:
    // directory users return false, and their password is checked by a bind.
    virtual bool HasPassword() = 0;
};

// Still abstract, since only the type tests are implemented. A derived class that declares its own
// IsUserOfType hides both overloads for calls made through that class.
class UserBase : public IUser {
public:
    bool IsUserOfType(const kesto::UserType& type) override;
    bool IsUserOfType(const std::set<kesto::UserType>& types) override;

    // Checks the items given, in order: names, type, status, then the password
    // against the policy. The first failure is logged and returned.
    static kesto::ErrorCode CheckValidity(const std::optional<std::string>& uniqueName,
                                          const std::optional<std::string>& firstName,
                                          const std::optional<std::string>& lastName,
                                          const std::optional<kesto::UserType>& type,
                                          const std::optional<kesto::UserStatus>& status,
                                          const std::optional<std::string>& password, PasswordPolicy policy,
                                          bool preventCommonPasswords);
};

}  // namespace korvan::user
