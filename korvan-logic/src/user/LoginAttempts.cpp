#include "user/LoginAttempts.h"

#include <algorithm>
#include <chrono>

#include "korvan-logic/user/IUser.h"
#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "user/UserStores.h"

namespace korvan::user {

namespace {

// A first wrong password in a row costs nothing (a typing error); the second
// makes the name's next web login wait kFirstWebLoginWait, and each further
// one twice as long as the one before, up to kLongestWebLoginWait. A guesser
// gets about one try a minute per name, and the user with the password is
// never kept out for longer than that once the guessing stops.
constexpr kesto::Duration kFirstWebLoginWait = std::chrono::seconds(1);
constexpr kesto::Duration kLongestWebLoginWait = std::chrono::seconds(60);

}  // namespace

LoginAttempts::LoginAttempts(const UserStores& stores, unsigned int maxFailedLoginAttempts) :
    stores_(stores),
    maxFailedLoginAttempts_(maxFailedLoginAttempts)
{
}

bool LoginAttempts::IsUserBlocked(const std::shared_ptr<IUser>& user) const
{
    if (!user) {
        return false;
    }
    const std::string name = user->GetUniqueName();
    return (stores_.Local() && stores_.Local()->IsUserBlocked(name)) || otherBlocked_.count(name) != 0;
}

bool LoginAttempts::IsUserBlocked(const std::string& uniqueName)
{
    return IsUserBlocked(stores_.GetUser(uniqueName));
}

void LoginAttempts::Forgive(const std::string& uniqueName)
{
    webFailures_.erase(uniqueName);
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
    webFailures_.erase(uniqueName);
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
    otherFailedLogins_.clear();
    otherBlocked_.clear();
    webFailures_.clear();
}

kesto::Duration LoginAttempts::WebLoginWait(const std::string& uniqueName, kesto::Duration now) const
{
    const auto found = webFailures_.find(uniqueName);
    if (found == webFailures_.end() || found->second.notBefore <= now) {
        return kesto::Duration::zero();
    }
    return found->second.notBefore - now;
}

void LoginAttempts::CountWebFailure(const std::string& uniqueName, kesto::Duration now)
{
    auto& failures = webFailures_[uniqueName];
    failures.inRow = std::min(failures.inRow + 1, 32U);
    if (failures.inRow < 2) {
        return;
    }
    auto wait = kFirstWebLoginWait;
    for (unsigned int i = 2; i < failures.inRow && wait < kLongestWebLoginWait; ++i) {
        wait *= 2;
    }
    failures.notBefore = now + std::min(wait, kLongestWebLoginWait);
}

}  // namespace korvan::user
