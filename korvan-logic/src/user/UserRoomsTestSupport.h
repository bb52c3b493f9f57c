#pragma once

// The rooms of the user manager on their own: real stores over a list in
// memory, and the other rooms replaced by what their narrow interfaces say.

#include <memory>
#include <set>
#include <string>

#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/MemoryJsonFile.h"
#include "korvan-logic/user/User.h"
#include "user/IBlockList.h"
#include "user/ISessionRights.h"
#include "user/UserStores.h"

namespace korvan::user::testing {

// One session (id 7) whose login and user type a test sets.
class FakeSessionRights : public ISessionRights {
public:
    static constexpr SessionId kSession = 7;

    bool IsLoggedIn(SessionId session) const override { return session == kSession && loggedIn; }
    bool IsUserOfType(SessionId session, const std::set<kesto::UserType>& types) override
    {
        return IsLoggedIn(session) && types.count(type) != 0;
    }
    std::optional<kesto::UserType> GetUserType(SessionId session) override
    {
        return session == kSession ? std::optional(type) : std::nullopt;
    }
    std::optional<std::string> GetUniqueName(SessionId session) override
    {
        return session == kSession ? std::optional(name) : std::nullopt;
    }

    bool loggedIn = false;
    kesto::UserType type = kesto::UserType::kOperator;
    std::string name = "me";
};

class FakeBlockList : public IBlockList {
public:
    bool IsUserBlocked(const std::string& uniqueName) override { return blocked.count(uniqueName) != 0; }
    void Forgive(const std::string& uniqueName) override { blocked.erase(uniqueName); }

    std::set<std::string> blocked;
};

// A store that knows nobody; tests override what their store is to do.
class StubUserStore : public IUserStore {
public:
    bool DoesUserExist(const std::string&) override { return false; }
    std::shared_ptr<IUser> GetUser(const std::string&) override { return nullptr; }
    bool IsPasswordCorrect(const std::string&, const std::string&) override { return false; }
    kesto::ErrorCode SetPassword(const std::string&, const std::string&) override { return kesto::kNoError; }
    bool IsUserOfType(const std::string&, const kesto::UserType&) override { return false; }
    bool IsUserOfType(const std::string&, const std::set<kesto::UserType>&) override { return false; }
    std::vector<std::string> GetBlockedUsers() override { return {}; }
    bool IsUserBlocked(const std::string&) override { return false; }
    kesto::ErrorCode BlockUser(const std::string&) override { return kesto::kNoError; }
    kesto::ErrorCode UnblockUser(const std::string&) override { return kesto::kNoError; }
    unsigned int GetFailedLoginAttempts(const std::string&) override { return 0; }
    bool IncrementFailedLoginAttempt(const std::string&) override { return true; }
    bool ResetLoginAttempts(const std::string&) override { return true; }
    std::optional<std::uint8_t> GetPasswordValidityMonths(const std::string&) override { return std::nullopt; }
    void ClearAllUsers() override {}
};

// A store outside the local list (as tokens and the directory are) that
// holds one user and keeps no count of its own.
class OutsideStore : public StubUserStore {
public:
    bool DoesUserExist(const std::string& name) override { return name == user->GetUniqueName(); }
    std::shared_ptr<IUser> GetUser(const std::string& name) override { return DoesUserExist(name) ? user : nullptr; }

    // Stored form: no password is hashed.
    std::shared_ptr<User> user = std::make_shared<User>(
        "tok", "T", "K", kesto::UserType::kServiceEngineer, kesto::UserStatus::kActive, kesto::Binary{}, "", "", 0, 0,
        std::nullopt, UserProperties{}, 0, 0, 0);
};

// The token and local stores over an empty list in memory, in their look-up order.
inline std::unique_ptr<UserStores> MakeStores(std::shared_ptr<SettingsRepository> settings = nullptr)
{
    auto stores = std::make_unique<UserStores>(nullptr, std::make_shared<MemoryJsonFile>(), std::move(settings),
                                               std::make_shared<settings::configuration::UserManager>(), nullptr);
    stores->Build();
    stores->UseLocalStores();
    return stores;
}

}  // namespace korvan::user::testing
