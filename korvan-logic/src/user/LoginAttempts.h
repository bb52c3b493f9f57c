#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"
#include "user/IBlockList.h"
#include "user/WebLoginLimits.h"

namespace korvan::user {

class IUser;
class UserStores;

// Failed logins and the blocks they lead to. Users of the local list are
// counted and blocked in the list itself; users of tokens and of the directory
// are counted here, in memory, until the next mode change. The counts of
// wrong web passwords outlast mode changes and restarts.
//
// Failed logins from the network block nobody: whoever can reach the web
// server could otherwise keep every administrator out by guessing wrong on
// purpose. They make the next web logins wait instead (WebLoginLimits).
class LoginAttempts : public IBlockList {
public:
    LoginAttempts(const UserStores& stores, unsigned int maxFailedLoginAttempts);

    // byKey: the user of a user key, whom no block reaches.
    bool IsUserBlocked(const std::shared_ptr<IUser>& user, bool byKey = false) const;
    bool IsUserBlocked(const std::string& uniqueName) override;
    void Forgive(const std::string& uniqueName) override;
    // Whether a user outside the local list is blocked.
    bool IsOtherUserBlocked(const std::string& uniqueName) const { return otherBlocked_.count(uniqueName) != 0; }
    // byDirectory: the directory checked the password; the user is counted
    // without asking the server again whom it belongs to. 0, or 10591 once
    // this failure blocked the user.
    kesto::ErrorCode Increment(const std::string& uniqueName, bool byDirectory);
    void Reset(const std::string& uniqueName);
    // The failures of a user outside the local list start again.
    void ResetOther(const std::string& uniqueName) { otherFailedLogins_.erase(uniqueName); }
    std::optional<unsigned int> GetFailed(const std::string& uniqueName) const;
    unsigned int GetMax() const { return maxFailedLoginAttempts_; }
    void Clear();

    // What wrong web passwords cost, per name and per address.
    WebLoginLimits& Web() { return web_; }
    const WebLoginLimits& Web() const { return web_; }

private:
    const UserStores& stores_;
    unsigned int maxFailedLoginAttempts_;
    // Failed logins of users outside the local list (tokens, directory), by unique name.
    std::map<std::string, unsigned int> otherFailedLogins_;
    std::set<std::string> otherBlocked_;
    WebLoginLimits web_;
};

}  // namespace korvan::user
