/*
 * Offers the administration calls and holds what they share, but no users: these stay in the
 * stores behind stores_. Nearly every call takes the session it acts for and answers with an error
 * code, alone or paired with a result. GetUserWithUniqueName and GetBlockedUsers have no code, so
 * a refusal shows there only as null or an empty list.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUser.h"
#include "korvan-logic/user/IUserManager.h"
#include "user/UserAudit.h"

namespace korvan::user {

// Declarations are enough here, as these types appear only as references or in a shared_ptr. Code
// that calls their members must include the full headers.
class IBlockList;
class ISessionRights;
class UserStores;
namespace token {
class UserToken;
}

// User administration: adding, changing, blocking and unblocking users of the
// local list, setting their passwords, and making the user-key tokens of
// service engineers. Everything but AddUser is for a logged-in user
// administrator only. Main loop only.
class UserAdministration {
public:
    // A local user may not take a name a user key has had here.
    static constexpr kesto::ErrorCode kKeyName = static_cast<kesto::ErrorCode>(10954);
    // An unblock of a user who is not blocked: nothing was done.
    static constexpr kesto::ErrorCode kNotBlocked = static_cast<kesto::ErrorCode>(10955);

    UserAdministration(const UserStores& stores, ISessionRights& rights, IBlockList& blocks, UserAudit audit,
                       bool tokenCreationAllowed, kesto::Binary servicePrivateKey);

    // The password comes second here but after the status in AddNewUserToLocalUserList. Both are
    // strings, so swapped arguments still compile.
    kesto::ErrorCode AddUser(const std::string& uniqueName, const std::string& password, kesto::UserType type,
                             const std::string& firstName, const std::string& lastName);
    // The caller chooses the status, whereas AddUser makes every user active.
    kesto::ErrorCode AddNewUserToLocalUserList(SessionId session, const std::string& uniqueName,
                                               const std::string& firstName, const std::string& lastName,
                                               const kesto::UserType& type, const kesto::UserStatus& status,
                                               const std::string& password, AllowedModels allowedModels,
                                               std::optional<unsigned int> validityMonths,
                                               const std::map<std::string, std::string>& properties);
    kesto::ErrorCode ModifyLocalUser(SessionId session, const std::string& uniqueName, const std::string& firstName,
                                     const std::string& lastName, kesto::UserType type, kesto::UserStatus status,
                                     AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                                     std::map<std::string, std::string> properties,
                                     std::optional<std::string> newPassword);
    std::pair<kesto::ErrorCode, std::vector<std::shared_ptr<IUser>>> GetAllUsersFromLocalList(SessionId session);
    std::shared_ptr<IUser> GetUserWithUniqueName(SessionId session, const std::string& uniqueName);
    kesto::ErrorCode SetPassword(SessionId session, const std::string& uniqueName, const std::string& newPassword);
    std::vector<std::string> GetBlockedUsers(SessionId session);
    kesto::ErrorCode BlockUser(SessionId session, const std::string& uniqueName);
    // Answers kNotBlocked, not kNoError, when there was no block to lift.
    kesto::ErrorCode UnblockUser(SessionId session, const std::string& uniqueName);
    // validityMonths is an 8-bit number here, unlike the optional unsigned int of the local list:
    // a caller's 300 would arrive as 44.
    std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> CreateNewToken(
        SessionId session, const std::string& uniqueName, const std::string& firstName, const std::string& lastName,
        const kesto::UserType& type, AllowedModels allowedModels, std::uint8_t validityMonths,
        kesto::DateTime trainingExpiration, const std::string& password);
    std::pair<kesto::ErrorCode, std::vector<unsigned char>> GetTokenData(SessionId session,
                                                                         const std::string& uniqueName);
    std::pair<kesto::ErrorCode, std::vector<unsigned char>> GetTokenData(SessionId session);
    // The same flag CreateNewToken tests, so a caller can ask before trying. It says nothing about
    // the session's rights.
    bool IsServiceEngineerTokenCreationAllowed() const { return tokenCreationAllowed_; }

private:
    // The stores, rights and block list are references owned elsewhere, and must outlive this
    // object.
    const UserStores& stores_;
    ISessionRights& rights_;
    IBlockList& blocks_;
    UserAudit audit_;
    // Set at construction and not changed afterwards.
    bool tokenCreationAllowed_;
    // Handed to the token store when a token is made; no member returns it.
    kesto::Binary servicePrivateKey_;
};

}  // namespace korvan::user
