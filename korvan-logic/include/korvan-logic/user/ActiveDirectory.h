#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesto-settings/SettingsRecords.h"
#include "kesto-utils/StringUtils.h"
#include "korvan-logic/user/IUserStore.h"

namespace kesto {
class ActiveDirectoryAdapter;
}

namespace korvan {
class IFileLocator;
}

namespace korvan::user {

using AttributeMap = kesto::CaseInsensitiveStringMap<std::vector<std::string>>;

// The directory as the user store needs it: finds users as the technical user
// and checks a password by binding as the user. The user name is escaped before
// it goes into the search filter. A simple bind, which carries the password,
// happens only over ldaps or after StartTLS; the server certificate must chain
// to the CA of the settings, written 0600 to the private temporary directory.
class ActiveDirectoryAccess {
public:
    static constexpr const char* kDistinguishedName = "distinguishedName";
    static constexpr const char* kAccountName = "sAMAccountName";
    static constexpr const char* kGivenName = "givenName";
    static constexpr const char* kSurname = "sn";

    ActiveDirectoryAccess(std::shared_ptr<kesto::ActiveDirectoryAdapter> adapter,
                          std::shared_ptr<IFileLocator> locator, const kesto::PublicActiveDirectory& settings,
                          const kesto::SecretActiveDirectory& secret);
    virtual ~ActiveDirectoryAccess();

    void SetSettings(const kesto::PublicActiveDirectory& settings);
    void SetSecretSettings(const kesto::SecretActiveDirectory& secret);
    bool Connect(const std::shared_ptr<kesto::ActiveDirectoryAdapter>& adapter,
                 std::optional<std::string> distinguishedName, std::optional<std::string> accountName,
                 const std::string& password) const;
    std::optional<AttributeMap> GetUserAttributes(const std::string& uniqueName) const;
    std::optional<std::string> GetFirstValueFromAttributeOrEmtpyString(const std::string& attribute,
                                                                       AttributeMap& attributes) const;
    std::shared_ptr<IUser> GetUserWithUniqueName(const std::string& uniqueName) const;
    bool DoesUserWithUniqueNameExist(const std::string& uniqueName) const;
    bool IsPasswordCorrect(const std::string& uniqueName, const std::string& password) const;
    // Seconds after which a silent server counts as unreachable.
    void SetTimeout(std::chrono::seconds timeout);
    // The same settings over a connection of its own, sharing nothing with this
    // access: for directory calls made off the main loop.
    std::shared_ptr<ActiveDirectoryAccess> Detached() const;
    const std::string& GetCaCertificateFile() const { return caFile_; }

private:
    std::string ConnectionText(const char* user) const;

    std::vector<std::string> attributes_;
    std::string caFile_;
    std::shared_ptr<kesto::ActiveDirectoryAdapter> adapter_;
    kesto::PublicActiveDirectory settings_;
    std::string technicalPassword_;
    mutable bool connected_ = false;
    std::chrono::seconds timeout_;
};

// A directory user: always an active operator without a password of its own here.
class ActiveDirectoryUser : public UserBase {
public:
    static constexpr kesto::ErrorCode kRefused = static_cast<kesto::ErrorCode>(10696);

    ActiveDirectoryUser(const std::string& uniqueName, std::optional<std::string> firstName,
                        std::optional<std::string> lastName);
    kesto::ErrorCode SetUniqueName(const std::string&) override { return kRefused; }
    kesto::ErrorCode SetFirstName(const std::string&) override { return kRefused; }
    kesto::ErrorCode SetLastName(const std::string&) override { return kRefused; }
    kesto::ErrorCode SetUserType(const kesto::UserType&) override { return kRefused; }
    kesto::ErrorCode SetUserStatus(const kesto::UserStatus&) override { return kRefused; }
    kesto::ErrorCode SetCompanyTag(const std::string&) override { return kRefused; }
    kesto::ErrorCode SetAllowedModels(const AllowedModels&) override { return kRefused; }
    kesto::ErrorCode SetPassword(const std::string&) override { return kRefused; }
    kesto::ErrorCode SetPasswordExpirationDate(kesto::DateTime) override { return kRefused; }
    std::string GetUniqueName() override { return uniqueName_; }
    std::optional<std::string> GetFirstName() override { return firstName_; }
    std::optional<std::string> GetLastName() override { return lastName_; }
    std::optional<kesto::UserName> GetFullName() override;
    kesto::UserType GetUserType() override { return kesto::UserType::kOperator; }
    kesto::UserStatus GetUserStatus() override { return kesto::UserStatus::kActive; }
    std::optional<std::string> GetCompanyTag() override { return std::nullopt; }
    AllowedModels GetAllowedModels() override { return 0; }
    std::optional<std::uint8_t> GetPasswordValidityMonths() override { return std::nullopt; }
    std::optional<kesto::DateTime> GetPasswordExpirationDate() override { return std::nullopt; }
    bool HasPassword() override { return false; }

private:
    std::string uniqueName_;
    std::optional<std::string> firstName_;
    std::optional<std::string> lastName_;
};

class ActiveDirectoryUserStore : public IUserStore {
public:
    explicit ActiveDirectoryUserStore(std::shared_ptr<ActiveDirectoryAccess> access);

    bool DoesUserExist(const std::string& uniqueName) override;
    std::shared_ptr<IUser> GetUser(const std::string& uniqueName) override;
    bool IsPasswordCorrect(const std::string& uniqueName, const std::string& password) override;
    kesto::ErrorCode SetPassword(const std::string& uniqueName, const std::string& password) override;
    bool IsUserOfType(const std::string& uniqueName, const kesto::UserType& type) override;
    bool IsUserOfType(const std::string& uniqueName, const std::set<kesto::UserType>& types) override;
    std::vector<std::string> GetBlockedUsers() override { return {}; }
    bool IsUserBlocked(const std::string&) override { return false; }
    kesto::ErrorCode BlockUser(const std::string& uniqueName) override;
    kesto::ErrorCode UnblockUser(const std::string& uniqueName) override;
    unsigned int GetFailedLoginAttempts(const std::string&) override { return 0; }
    bool IncrementFailedLoginAttempt(const std::string& uniqueName) override;
    bool ResetLoginAttempts(const std::string& uniqueName) override;
    std::optional<std::uint8_t> GetPasswordValidityMonths(const std::string&) override { return std::nullopt; }
    void ClearAllUsers() override { kept_.clear(); }

    void KeepUser(const std::shared_ptr<IUser>& user);
    void ForgetUser(const std::string& uniqueName);
    std::shared_ptr<IUser> FindKeptUser(const std::string& uniqueName) const;
    // The server's answer for a name (nullptr: nobody), fetched off the main
    // loop: until cleared the store gives it for that name without asking.
    void SetAnswer(const std::string& uniqueName, std::shared_ptr<IUser> user);
    void ClearAnswer() { answer_.reset(); }

private:
    // The answer set for the name, if one is.
    const std::shared_ptr<IUser>* AnswerFor(const std::string& uniqueName) const;

    std::shared_ptr<ActiveDirectoryAccess> access_;
    std::vector<std::shared_ptr<IUser>> kept_;
    std::optional<std::pair<std::string, std::shared_ptr<IUser>>> answer_;
};

}  // namespace korvan::user
