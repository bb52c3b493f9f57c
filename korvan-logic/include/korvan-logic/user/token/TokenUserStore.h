/*
 * Keeps the tokens of user-key users in one in-memory list and presents them as an ordinary user
 * store. A token comes in either as a binary image through AddUserFromTokenData or as freshly
 * given user data through CreateNewToken, and leaves as an image through GetTokenData. Look-ups by
 * name go through Find, so existence and retrieval agree. Blocking and counting of failed logins
 * have no state here.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/token/UserToken.h"

namespace korvan {
// Declared only, since shared_ptr accepts an incomplete type; a source file that uses these
// classes has to include their headers itself.
class SettingsRepository;
namespace settings::configuration {
class UserManager;
}
}  // namespace korvan

namespace korvan::user {

// The users of user-key tokens: those created here and those presented at a
// login. Every token is checked against the configured service key; without
// one every token is refused. Main loop only.
class TokenUserStore : public IUserStore, public sigc::trackable {
public:
    // Both image sizes are whole multiples of kPageSize, 4096 / 32 = 128 pages and 8192 / 32 =
    // 256, as IMemDevice takes only whole pages. On pages that carry CrcToken's two checksum
    // bytes, 30 of 32 bytes hold data, so 128 pages hold 3840.
    static constexpr int kImportSize = 4096;
    static constexpr int kExportSize = 8192;
    static constexpr int kPageSize = 32;

    TokenUserStore(std::shared_ptr<settings::configuration::UserManager> configuration,
                   std::shared_ptr<SettingsRepository> settings, sigc::slot<void()> changeCallback);

    bool DoesUserExist(const std::string& uniqueName) override { return Find(uniqueName) != nullptr; }
    std::shared_ptr<IUser> GetUser(const std::string& uniqueName) override { return Find(uniqueName); }
    bool IsPasswordCorrect(const std::string& uniqueName, const std::string& password) override;
    kesto::ErrorCode SetPassword(const std::string& uniqueName, const std::string& password) override;
    bool IsUserOfType(const std::string& uniqueName, const kesto::UserType& type) override;
    bool IsUserOfType(const std::string& uniqueName, const std::set<kesto::UserType>& types) override;
    std::vector<std::string> GetBlockedUsers() override { return {}; }
    bool IsUserBlocked(const std::string&) override { return false; }
    // Reports success although nothing is stored: IsUserBlocked still answers false afterwards, so
    // kNoError does not mean that the user is locked out.
    kesto::ErrorCode BlockUser(const std::string&) override { return kesto::kNoError; }
    kesto::ErrorCode UnblockUser(const std::string&) override { return kesto::kNoError; }
    unsigned int GetFailedLoginAttempts(const std::string&) override { return 0; }
    bool IncrementFailedLoginAttempt(const std::string&) override { return true; }
    bool ResetLoginAttempts(const std::string&) override { return true; }
    std::optional<std::uint8_t> GetPasswordValidityMonths(const std::string& uniqueName) override;
    // Drops only the store's own references and does not call changeCallback_; a token still held
    // elsewhere lives on.
    void ClearAllUsers() override { tokens_.clear(); }

    std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> CreateNewToken(
        const kesto::Binary& secretKey, const std::string& uniqueName, const std::string& firstName,
        const std::string& lastName, const kesto::UserType& type, AllowedModels allowedModels,
        std::uint8_t validityMonths, kesto::DateTime trainingExpiration, const std::string& password);
    // Fills the caller's token in place and, being const, cannot put it in the list.
    kesto::ErrorCode WriteDataToToken(const std::string& uniqueName, const std::string& firstName,
                                      const std::string& lastName, const kesto::UserType& type,
                                      AllowedModels allowedModels, std::uint8_t validityMonths,
                                      const std::string& password, kesto::DateTime trainingExpiration,
                                      const kesto::Binary& secretKey, token::UserToken* token) const;
    // The token is not const because UserToken's getters are not const either.
    kesto::ErrorCode CheckValidity(token::UserToken& token) const;
    kesto::ErrorCode CreateUserTokenFromBinaryData(const kesto::Binary& image, token::UserToken* token) const;
    std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> AddUserFromTokenData(const kesto::Binary& image);
    std::pair<kesto::ErrorCode, kesto::Binary> GetTokenData(const std::string& uniqueName) const;
    void RemoveUserToken(const std::string& uniqueName);
    bool CheckPasswordPolicy(const std::string& uniqueName, const std::string& password);
    std::optional<kesto::Binary> GetTokenSecretData(const std::string& uniqueName);
    bool IsSignatureValid(const token::UserToken& token) const;

private:
    // The const protects the list but not the tokens: a const member can still change a token
    // through the pointer returned here.
    std::shared_ptr<token::UserToken> Find(const std::string& uniqueName) const;

    std::shared_ptr<SettingsRepository> settings_;
    kesto::Binary serviceKey_;
    std::string companyTag_;
    bool userAdminIgnoresDeviceFlags_ = true;
    bool tokenCreationAllowed_ = false;
    sigc::slot<void()> changeCallback_;
    // The vector does not keep names unique, so code that adds a token must deal with a name
    // already present.
    std::vector<std::shared_ptr<token::UserToken>> tokens_;
};

}  // namespace korvan::user
