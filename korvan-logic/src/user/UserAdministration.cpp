/*
 * Carries out user administration on behalf of a session, passing each accepted change or query to
 * a user store. Apart from AddUser, a call first tests the session through rights_, then finds the
 * store through stores_, either the local list, the token store or whichever store StoreOf names.
 * The checks run in a fixed order and the first that fails decides the code, so moving one changes
 * the answer where several apply. Adding a user, making a token and unblocking also consult
 * blocks_, which goes by unique name. Successful changes made for a session leave a row in audit_,
 * while how far refusals do differs from call to call.
 */
#include "user/UserAdministration.h"

#include <algorithm>
#include <utility>

#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/user/token/TokenUserStore.h"
#include "korvan-logic/user/token/UserToken.h"
#include "user/IBlockList.h"
#include "user/ISessionRights.h"
#include "user/UserStores.h"

namespace korvan::user {

UserAdministration::UserAdministration(const UserStores& stores, ISessionRights& rights, IBlockList& blocks,
                                       UserAudit audit, bool tokenCreationAllowed, kesto::Binary servicePrivateKey) :
    stores_(stores),
    rights_(rights),
    blocks_(blocks),
    audit_(std::move(audit)),
    tokenCreationAllowed_(tokenCreationAllowed),
    servicePrivateKey_(std::move(servicePrivateKey))
{
}

// Takes no session, so it tests no rights, and it writes no audit row of its own. The caller
// answers for both, and for a local store being there.
kesto::ErrorCode UserAdministration::AddUser(const std::string& uniqueName, const std::string& password,
                                             kesto::UserType type, const std::string& firstName,
                                             const std::string& lastName)
{
    // An empty name is filled from the unique name: "op" with first name "" and last name "Op" is
    // stored as "op" and "Op". The user starts active, with 0 for the allowed models, no validity
    // and no properties.
    return stores_.Local()->AddUser(uniqueName, firstName.empty() ? uniqueName : firstName,
                                    lastName.empty() ? uniqueName : lastName, type, kesto::UserStatus::kActive,
                                    password, 0, std::nullopt, {});
}

// Runs through all its checks before the list is touched, so a refusal leaves the list as it was.
// Each way out writes one audit row: the code's for a refusal, a plain message for success.
kesto::ErrorCode UserAdministration::AddNewUserToLocalUserList(SessionId session, const std::string& uniqueName,
                                                               const std::string& firstName,
                                                               const std::string& lastName, const kesto::UserType& type,
                                                               const kesto::UserStatus& status,
                                                               const std::string& password, AllowedModels allowedModels,
                                                               std::optional<unsigned int> validityMonths,
                                                               const std::map<std::string, std::string>& properties)
{
    // Keeps the audit row and the returned code the same for every refusal. A null text only
    // leaves out the log line; the row is written all the same.
    auto refuse = [this](kesto::ErrorCode code, const char* text) {
        if (text != nullptr) {
            LOG(ERROR) << text;
        }
        audit_.WriteCode(code);
        return code;
    };
    // First, because the last step calls Local() without testing it again.
    if (!stores_.Local()) {
        return refuse(UserManager::kWrongMode, nullptr);
    }
    // Tested apart from the administrator right, so that a session still to log in gets
    // kUserNotLoggedIn and a logged-in operator gets kNotAllowed.
    if (!rights_.IsLoggedIn(session)) {
        return refuse(UserManager::kUserNotLoggedIn, "Must be logged in to add new local user");
    }
    if (const auto code = CheckUserAdmin(rights_, session, "cannot add a new user", true); code != kesto::kNoError) {
        return refuse(code, nullptr);
    }
    // Asked of stores_ as a whole and not only of the local list, as other stores look users up by
    // the same unique name.
    if (stores_.DoesUserExist(uniqueName)) {
        return refuse(LocalUserStore::kUserExists, "A user with the same unique name already exists");
    }
    // A name belongs to one person: the instrument forgets a key's user at a
    // restart, but not that a key bore the name.
    if (stores_.IsKeyName(uniqueName)) {
        return refuse(kKeyName, "Refused a local user: a user key has used this name");
    }
    // Blocks are looked up by name, so a new user under a blocked name would count as blocked from
    // the start.
    if (blocks_.IsUserBlocked(uniqueName)) {
        return refuse(UserManager::kUserBlocked,
                      "Failed to create local user because a user with this unique name is blocked");
    }
    // The local list and the tokens divide the user types between them: this code refuses a
    // service engineer here, and CreateNewToken gives the same code to every other type.
    if (type == kesto::UserType::kServiceEngineer) {
        return refuse(static_cast<kesto::ErrorCode>(10696),
                      "User of type service engineer cannot be in the local user list");
    }
    // The store may still refuse after all checks passed, for instance a record too large or a
    // site store that is full. Its code goes to the trail and to the caller unchanged.
    const auto code = stores_.Local()->AddUser(uniqueName, firstName, lastName, type, status, password, allowedModels,
                                               validityMonths, properties);
    if (code != kesto::kNoError) {
        audit_.WriteCode(code);
    } else {
        audit_.Write("New user was added to user list");
    }
    return code;
}

// Changes a user of the local list only. Archiving is done here too, by passing kArchived as the
// status; BlockUser then refuses that user.
kesto::ErrorCode UserAdministration::ModifyLocalUser(SessionId session, const std::string& uniqueName,
                                                     const std::string& firstName, const std::string& lastName,
                                                     kesto::UserType type, kesto::UserStatus status,
                                                     AllowedModels allowedModels,
                                                     std::optional<unsigned int> validityMonths,
                                                     std::map<std::string, std::string> properties,
                                                     std::optional<std::string> newPassword)
{
    if (!stores_.Local()) {
        audit_.WriteCode(UserManager::kWrongMode);
        return UserManager::kWrongMode;
    }
    if (!rights_.IsLoggedIn(session)) {
        return UserManager::kUserNotLoggedIn;
    }
    if (const auto code = CheckUserAdmin(rights_, session, "cannot modify a user", true); code != kesto::kNoError) {
        audit_.WriteCode(code);
        return code;
    }
    // Without this test a user added as an operator could be turned into a service engineer by a
    // later change, past the rule AddNewUserToLocalUserList keeps.
    if (type == kesto::UserType::kServiceEngineer) {
        LOG(ERROR) << "User of type service engineer cannot be in the local user list";
        audit_.WriteCode(static_cast<kesto::ErrorCode>(10696));
        return static_cast<kesto::ErrorCode>(10696);
    }
    // Whether the user exists is not looked up beforehand: what ModifyUser answers is what the
    // caller gets.
    const auto code = stores_.Local()->ModifyUser(uniqueName, firstName, lastName, type, status, newPassword,
                                                  allowedModels, validityMonths, properties);
    if (code != kesto::kNoError) {
        audit_.WriteCode(code);
    } else {
        audit_.Write("User modified");
    }
    return code;
}

// Refusals are logged but get no audit row. The vector is empty with each of them, so only the
// code tells a refusal from a list that has no users.
std::pair<kesto::ErrorCode, std::vector<std::shared_ptr<IUser>>> UserAdministration::GetAllUsersFromLocalList(
    SessionId session)
{
    if (!rights_.IsLoggedIn(session)) {
        LOG(ERROR) << "Must be logged in to access user info";
        return {UserManager::kUserNotLoggedIn, {}};
    }
    // Whatever code the check gives, the caller sees kNotAllowed. The rights come before the test
    // for a list, so a session without them does not learn whether there is one.
    if (CheckUserAdmin(rights_, session, "", false) != kesto::kNoError) {
        LOG(ERROR) << "Must be user admin to access user info";
        return {UserManager::kNotAllowed, {}};
    }
    if (!stores_.Local()) {
        LOG(ERROR) << "Local user list not available";
        return {UserManager::kWrongMode, {}};
    }
    return {kesto::kNoError, stores_.Local()->GetAllUsers()};
}

// Looks in all of stores_, not just the local list. There is no code to return, so a session
// without the right gets nullptr and only the log says why.
std::shared_ptr<IUser> UserAdministration::GetUserWithUniqueName(SessionId session, const std::string& uniqueName)
{
    if (CheckUserAdmin(rights_, session, "", false) != kesto::kNoError) {
        LOG(ERROR) << "Must be logged in as user admin to access user info";
        return nullptr;
    }
    return stores_.GetUser(uniqueName);
}

// Sets the password in whichever store holds the user, so it is not limited to the local list.
// Only success is written to the trail here, and the row carries neither the password nor the
// user's name.
kesto::ErrorCode UserAdministration::SetPassword(SessionId session, const std::string& uniqueName,
                                                 const std::string& newPassword)
{
    if (const auto code = CheckUserAdmin(rights_, session, "cannot set a new_password for other users", true);
        code != kesto::kNoError) {
        return code;
    }
    const auto store = stores_.StoreOf(uniqueName);
    if (!store) {
        return UserManager::kUserNotFound;
    }
    const auto code = store->SetPassword(uniqueName, newPassword);
    if (code == kesto::kNoError) {
        audit_.Write("Password of another user was set");
    }
    return code;
}

// Joins the blocked names store by store, in look-up order and without removing duplicates: stores
// holding {a, b} and {b} give a, b, b. A session without the right gets an empty list, which looks
// the same as nobody being blocked.
std::vector<std::string> UserAdministration::GetBlockedUsers(SessionId session)
{
    std::vector<std::string> names;
    if (CheckUserAdmin(rights_, session, "", false) != kesto::kNoError) {
        return names;
    }
    for (const auto& store : stores_.LookUpOrder()) {
        // Kept in a variable so that begin and end belong to one list; asking the store twice
        // could give iterators of two.
        const auto blocked = store->GetBlockedUsers();
        names.insert(names.end(), blocked.begin(), blocked.end());
    }
    return names;
}

// Repeating a block is harmless: the second call answers kNoError and changes nothing. Only an
// attempt that reaches the store's BlockUser leaves an audit row, for success or failure.
kesto::ErrorCode UserAdministration::BlockUser(SessionId session, const std::string& uniqueName)
{
    if (const auto code = CheckUserAdmin(rights_, session, "", false); code != kesto::kNoError) {
        return code;
    }
    // A name finds a local or directory user; a user key's user is another
    // person, found by the name only where nobody else bears it.
    const auto store = stores_.StoreOf(uniqueName);
    if (!store) {
        // A user key's record is the key itself, which nothing here changes:
        // a block answered OK would leave the key logging in while the trail
        // says it was blocked. So also for a key whose user is not logged in
        // now, which the instrument knows by its name.
        if (stores_.IsKeyName(uniqueName)) {
            LOG(ERROR) << "Refused to block user key user " << uniqueName << ": a user key cannot be blocked";
            return UserManager::kUserKeyNotBlockable;
        }
        return UserManager::kUserNotFound;
    }
    // Comes before the store's BlockUser, so that the trail holds one "User got blocked" row for a
    // block and not one for each call.
    const auto blocked = store->GetBlockedUsers();
    if (std::find(blocked.begin(), blocked.end(), uniqueName) != blocked.end()) {
        return kesto::kNoError;
    }
    // Only a record that is found can show the archived status. With a null record the call goes
    // on, and BlockUser's own code decides.
    const auto user = store->GetUser(uniqueName);
    if (user && user->GetUserStatus() == kesto::UserStatus::kArchived) {
        LOG(ERROR) << "Failed to block archived user";
        return UserManager::kUserArchived;
    }
    const auto code = store->BlockUser(uniqueName);
    if (code != kesto::kNoError) {
        audit_.WriteCode(code);
    } else {
        audit_.Write("User got blocked");
    }
    return code;
}

// Needs both the store that holds the user and blocks_: the store lifts its block, then blocks_
// drops the one left by failed logins. That second part also serves users outside the local list.
kesto::ErrorCode UserAdministration::UnblockUser(SessionId session, const std::string& uniqueName)
{
    if (const auto code = CheckUserAdmin(rights_, session, "", false); code != kesto::kNoError) {
        return code;
    }
    const auto store = stores_.StoreOf(uniqueName);
    if (!store) {
        // Nothing blocks a user key: an unblock of one does nothing, and says
        // why as its block does.
        return stores_.IsKeyName(uniqueName) ? UserManager::kUserKeyNotBlockable : UserManager::kUserNotFound;
    }
    // An unblock that unblocks nothing is not an unblock: no row, and the
    // answer says so.
    if (!blocks_.IsUserBlocked(uniqueName)) {
        LOG(INFO) << "Unblock of " << uniqueName << ": the user is not blocked";
        return kNotBlocked;
    }
    const auto code = store->UnblockUser(uniqueName);
    // Forgive waits for the store's success. Done earlier, a failing store would leave the failed
    // logins forgiven for a user it still blocks, with no row to show for it.
    if (code == kesto::kNoError) {
        blocks_.Forgive(uniqueName);
        audit_.Write("User got reactivated");
    }
    return code;
}

// Makes a token for a service engineer and remembers its name. The pointer is null with every
// refusal, and each refusal is written to the trail, including one by the token store itself.
std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> UserAdministration::CreateNewToken(
    SessionId session, const std::string& uniqueName, const std::string& firstName, const std::string& lastName,
    const kesto::UserType& type, AllowedModels allowedModels, std::uint8_t validityMonths,
    kesto::DateTime trainingExpiration, const std::string& password)
{
    auto refuse = [this](kesto::ErrorCode code, const std::string& text) {
        LOG(ERROR) << text;
        audit_.WriteCode(code);
        return std::make_pair(code, std::shared_ptr<token::UserToken>());
    };
    if (!stores_.Token()) {
        return refuse(UserManager::kWrongMode, "Failed to create token because there is no token user store");
    }
    // A session has a name as soon as it is opened but is logged in only once its password was
    // accepted, hence two tests with two codes.
    if (!rights_.GetUniqueName(session)) {
        return refuse(UserManager::kInvalidSession, "Session is invalid");
    }
    if (!rights_.IsLoggedIn(session)) {
        return refuse(UserManager::kUserNotLoggedIn, "Must be logged in to create a new token");
    }
    if (CheckUserAdmin(rights_, session, "", false) != kesto::kNoError) {
        return refuse(UserManager::kNotAllowed, "Only user admin can create new tokens");
    }
    // The token store is asked separately as well, so a name known only there is refused too.
    // IsKeyName is not asked: a name that only an earlier key bore passes this test.
    if (stores_.DoesUserExist(uniqueName) || stores_.Token()->DoesUserExist(uniqueName)) {
        return refuse(LocalUserStore::kUserExists,
                      "Failed to create token because a user with this unique name already exists");
    }
    if (blocks_.IsUserBlocked(uniqueName)) {
        return refuse(UserManager::kUserBlocked,
                      "Failed to create token because a user with this unique name is blocked");
    }
    // Tested before the type: with token creation switched off, a request for an operator answers
    // 10951 and not 10696.
    if (!tokenCreationAllowed_) {
        return refuse(static_cast<kesto::ErrorCode>(10951), "Unauthorized to create token for service engineer");
    }
    if (type != kesto::UserType::kServiceEngineer) {
        return refuse(
            static_cast<kesto::ErrorCode>(10696),
            "Failed to create token because tokens are not allowed for user type " + kesto::UserTypeToString(type));
    }
    auto [code, created] = stores_.Token()->CreateNewToken(servicePrivateKey_, uniqueName, firstName, lastName, type,
                                                           allowedModels, validityMonths, trainingExpiration, password);
    if (code != kesto::kNoError) {
        audit_.WriteCode(code);
        return {code, nullptr};
    }
    // Only after success, or a failed attempt would use up the name. From here on
    // AddNewUserToLocalUserList refuses it with kKeyName.
    stores_.NoteKeyName(uniqueName);
    audit_.WriteWithParameter("New token was created", "User type: " + kesto::UserTypeToString(type));
    return {kesto::kNoError, created};
}

// Two kinds of session may read a token: a user administrator, for any name, and the logged-in
// user of that key, for their own. The token store is tested first, as the last step relies on it.
std::pair<kesto::ErrorCode, std::vector<unsigned char>> UserAdministration::GetTokenData(SessionId session,
                                                                                         const std::string& uniqueName)
{
    if (!stores_.Token()) {
        LOG(ERROR) << "Failed to get token data because there is no token user store";
        audit_.WriteCode(UserManager::kWrongMode);
        return {UserManager::kWrongMode, {}};
    }
    // Empty for an invalid session, which is why own is tested before it is dereferenced below.
    // Such a session can then pass only as an administrator.
    const auto own = rights_.GetUniqueName(session);
    // Only the key's own login reads it: a local user of the same name is
    // another person.
    const bool ownToken = own && *own == uniqueName && rights_.IsLoggedIn(session) && rights_.IsKeySession(session);
    // The key's own session skips the administrator check altogether. A local operator "ann"
    // asking for "ann" is no key session, so the check runs and the answer is kNotAllowed.
    if (!ownToken && CheckUserAdmin(rights_, session, "cannot get token data", true) != kesto::kNoError) {
        return {UserManager::kNotAllowed, {}};
    }
    return stores_.Token()->GetTokenData(uniqueName);
}

// Finds the session's own name and leaves the rest to the other overload, whose rights test still
// applies: having a name does not mean being logged in. An invalid session gets kInvalidSession
// here, where the other overload would answer kNotAllowed.
std::pair<kesto::ErrorCode, std::vector<unsigned char>> UserAdministration::GetTokenData(SessionId session)
{
    const auto name = rights_.GetUniqueName(session);
    if (!name) {
        LOG(ERROR) << "Session is invalid";
        audit_.WriteCode(UserManager::kInvalidSession);
        return {UserManager::kInvalidSession, {}};
    }
    return GetTokenData(session, *name);
}

}  // namespace korvan::user
