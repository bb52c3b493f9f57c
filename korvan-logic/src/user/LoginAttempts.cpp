#include "user/LoginAttempts.h"

#include "korvan-logic/user/IUser.h"
#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "user/UserStores.h"

namespace korvan::user {

LoginAttempts::LoginAttempts(const UserStores& stores, unsigned int maxFailedLoginAttempts) :
    stores_(stores),
    maxFailedLoginAttempts_(maxFailedLoginAttempts)
{
}

bool LoginAttempts::IsUserBlocked(const std::shared_ptr<IUser>& user, bool byKey) const
{
    if (!user) {
        return false;
    }
    const std::string name = user->GetUniqueName();
    // A user key cannot be blocked: a local user of its name, blocked, is
    // another person.
    if (byKey) {
        return false;
    }
    return (stores_.Local() && stores_.Local()->IsUserBlocked(name)) || otherBlocked_.count(name) != 0;
}

bool LoginAttempts::IsUserBlocked(const std::string& uniqueName)
{
    return IsUserBlocked(stores_.GetUser(uniqueName));
}

void LoginAttempts::Forgive(const std::string& uniqueName)
{
    web_.Forget(uniqueName);
    otherBlocked_.erase(uniqueName);
    otherFailedLogins_.erase(uniqueName);
}

kesto::ErrorCode LoginAttempts::Increment(const std::string& uniqueName, bool byDirectory)
{
    const std::shared_ptr<IUserStore> store =
        byDirectory ? std::static_pointer_cast<IUserStore>(stores_.Directory()) : stores_.StoreOf(uniqueName);
    if (!store) {
        return UserManager::kUserNotFound;
    }
    if (store == stores_.Local()) {
        store->IncrementFailedLoginAttempt(uniqueName);
        if (store->GetFailedLoginAttempts(uniqueName) < maxFailedLoginAttempts_) {
            return kesto::kNoError;
        }
        store->BlockUser(uniqueName);
        return UserManager::kUserBlocked;
    }
    // Users of tokens and of the directory are counted and blocked here, in memory.
    if (++otherFailedLogins_[uniqueName] < maxFailedLoginAttempts_) {
        return kesto::kNoError;
    }
    otherBlocked_.insert(uniqueName);
    return UserManager::kUserBlocked;
}

void LoginAttempts::Reset(const std::string& uniqueName)
{
    if (const auto store = stores_.StoreOf(uniqueName); store == stores_.Local() && store) {
        store->ResetLoginAttempts(uniqueName);
    }
    otherFailedLogins_.erase(uniqueName);
}

std::optional<unsigned int> LoginAttempts::GetFailed(const std::string& uniqueName) const
{
    const auto store = stores_.StoreOf(uniqueName);
    if (!store) {
        return std::nullopt;
    }
    if (store == stores_.Local()) {
        return store->GetFailedLoginAttempts(uniqueName);
    }
    const auto counted = otherFailedLogins_.find(uniqueName);
    return counted == otherFailedLogins_.end() ? 0U : counted->second;
}

void LoginAttempts::Clear()
{
    // What wrong web passwords cost stays: it counts guessers, not records,
    // and every start sets the mode again; the counts a start took up from
    // the file would otherwise be gone before the first guess after it.
    otherFailedLogins_.clear();
    otherBlocked_.clear();
}

}  // namespace korvan::user
