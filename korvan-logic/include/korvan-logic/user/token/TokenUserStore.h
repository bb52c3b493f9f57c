#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "korvan-logic/user/IUserStore.h"

namespace korvan {
class SettingsRepository;
namespace settings::configuration {
class UserManager;
}
}  // namespace korvan

namespace korvan::user {

// Stand-in until user-key tokens are built: holds no token users and reads no
// image (every image is refused as unreadable).
class TokenUserStore : public IUserStore, public sigc::trackable {
public:
    static constexpr kesto::ErrorCode kUnreadable = static_cast<kesto::ErrorCode>(10254);

    TokenUserStore(std::shared_ptr<settings::configuration::UserManager> configuration,
                   std::shared_ptr<SettingsRepository> settings, sigc::slot<void()> changeCallback);

    bool DoesUserExist(const std::string&) override { return false; }
    std::shared_ptr<IUser> GetUser(const std::string&) override { return nullptr; }
    bool IsPasswordCorrect(const std::string&, const std::string&) override { return false; }
    kesto::ErrorCode SetPassword(const std::string&, const std::string&) override;
    bool IsUserOfType(const std::string&, const kesto::UserType&) override { return false; }
    bool IsUserOfType(const std::string&, const std::set<kesto::UserType>&) override { return false; }
    std::vector<std::string> GetBlockedUsers() override { return {}; }
    bool IsUserBlocked(const std::string&) override { return false; }
    kesto::ErrorCode BlockUser(const std::string&) override;
    kesto::ErrorCode UnblockUser(const std::string&) override;
    unsigned int GetFailedLoginAttempts(const std::string&) override { return 0; }
    bool IncrementFailedLoginAttempt(const std::string&) override { return false; }
    bool ResetLoginAttempts(const std::string&) override { return false; }
    std::optional<std::uint8_t> GetPasswordValidityMonths(const std::string&) override { return std::nullopt; }
    void ClearAllUsers() override {}

    std::pair<kesto::ErrorCode, std::shared_ptr<IUser>> AddUserFromTokenData(const kesto::Binary& image);
    void RemoveUserToken(const std::string&) {}
};

}  // namespace korvan::user
