#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"
#include "user/IBlockList.h"

namespace korvan::user {

class IUser;
class UserStores;

// Failed logins and the blocks they lead to. Users of the local list are
// counted and blocked in the list itself; users of tokens and of the directory
// are counted here, in memory, until the next mode change.
//
// Failed logins from the network block nobody: whoever can reach the web
// server could otherwise keep every administrator out by guessing wrong on
// purpose. Each one makes that user name's next web login wait instead, the
// longer the more have failed in a row, whatever address they came from.
class LoginAttempts : public IBlockList {
public:
    LoginAttempts(const UserStores& stores, unsigned int maxFailedLoginAttempts);

    bool IsUserBlocked(const std::shared_ptr<IUser>& user) const;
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

    // How long the next web login of the user must still wait (zero when it
    // may go now). now: a monotonic clock.
    kesto::Duration WebLoginWait(const std::string& uniqueName, kesto::Duration now) const;
    // A wrong password in a web login: the user name's wait grows.
    void CountWebFailure(const std::string& uniqueName, kesto::Duration now);

private:
    struct WebFailures {
        unsigned int inRow = 0;
        kesto::Duration notBefore{};
    };

    const UserStores& stores_;
    unsigned int maxFailedLoginAttempts_;
    // Failed logins of users outside the local list (tokens, directory), by unique name.
    std::map<std::string, unsigned int> otherFailedLogins_;
    std::set<std::string> otherBlocked_;
    // Failed web logins in a row, by unique name (only names of users that
    // exist reach a password check, so the table stays small).
    std::map<std::string, WebFailures> webFailures_;
};

}  // namespace korvan::user
