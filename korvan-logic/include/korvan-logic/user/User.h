#pragma once

#include <map>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>

#include "korvan-logic/user/IUser.h"

namespace korvan::user {

using UserProperties = std::map<std::string, std::string>;

// How a password hash was made. Records without an algorithm text carry the
// old unsalted-key BLAKE2b-256 of salt and password; new hashes are Argon2id
// with the limits written into the text, so a later change of the limits keeps
// older records verifiable.
struct PasswordHashAlgorithm {
    static constexpr unsigned long long kDefaultOpsLimit = 2;
    static constexpr std::size_t kDefaultMemLimit = 16U * 1024U * 1024U;
    // Records arrive from other instruments: limits above these are refused
    // rather than computed.
    static constexpr unsigned long long kMaxOpsLimit = 16;
    static constexpr std::size_t kMaxMemLimit = 256U * 1024U * 1024U;

    static std::string Default();
    // Whether a text names a form this build can compute (empty: BLAKE2b).
    static bool IsKnown(const std::string& text);
};

// A local user with a salted password hash. Held by std::shared_ptr.
class User : public UserBase {
public:
    static constexpr kesto::ErrorCode kInvalidData = static_cast<kesto::ErrorCode>(10521);
    static constexpr kesto::ErrorCode kHashFailed = static_cast<kesto::ErrorCode>(10334);

    // A new user: draws a salt and hashes the password with the default algorithm.
    User(std::string uniqueName, std::string firstName, std::string lastName, kesto::UserType type,
         kesto::UserStatus status, const std::string& password, AllowedModels allowedModels,
         kesto::DateTime lastPasswordChange, std::optional<unsigned int> validityMonths, UserProperties properties,
         std::uint32_t failedLoginAttempts, kesto::DateTime lastModification, kesto::DateTime deletionDate);
    // A stored user: nothing is computed.
    User(std::string uniqueName, std::string firstName, std::string lastName, kesto::UserType type,
         kesto::UserStatus status, kesto::Binary passwordHash, std::string salt, std::string hashAlgorithm,
         AllowedModels allowedModels, kesto::DateTime lastPasswordChange, std::optional<unsigned int> validityMonths,
         UserProperties properties, std::uint32_t failedLoginAttempts, kesto::DateTime lastModification,
         kesto::DateTime deletionDate);
    User(const User&) = default;
    User& operator=(const User&) = default;

    kesto::ErrorCode SetUniqueName(const std::string& name) override;
    kesto::ErrorCode SetFirstName(const std::string& name) override;
    kesto::ErrorCode SetLastName(const std::string& name) override;
    kesto::ErrorCode SetUserType(const kesto::UserType& type) override;
    kesto::ErrorCode SetUserStatus(const kesto::UserStatus& status) override;
    kesto::ErrorCode SetCompanyTag(const std::string& tag) override;
    kesto::ErrorCode SetAllowedModels(const AllowedModels& models) override;
    kesto::ErrorCode SetPassword(const std::string& password) override;
    kesto::ErrorCode SetPasswordExpirationDate(kesto::DateTime date) override;
    std::string GetUniqueName() override { return uniqueName_; }
    std::optional<std::string> GetFirstName() override { return firstName_; }
    std::optional<std::string> GetLastName() override { return lastName_; }
    std::optional<kesto::UserName> GetFullName() override;
    kesto::UserType GetUserType() override { return type_; }
    kesto::UserStatus GetUserStatus() override { return status_; }
    std::optional<std::string> GetCompanyTag() override { return std::nullopt; }
    AllowedModels GetAllowedModels() override { return allowedModels_; }
    std::optional<std::uint8_t> GetPasswordValidityMonths() override;
    std::optional<kesto::DateTime> GetPasswordExpirationDate() override;
    bool HasPassword() override { return true; }

    // The hash of password with this record's salt and algorithm.
    kesto::ErrorCode ComputePasswordHash(const std::string& password, kesto::Binary& hash) const;
    bool IsPasswordCorrect(const std::string& password) const;
    // True while the hash is of an older form than the default one.
    bool NeedsRehash() const { return hashAlgorithm_ != PasswordHashAlgorithm::Default(); }
    // Hashes the (verified) password again in the default form. The password
    // change date stays: the password is the same.
    kesto::ErrorCode Rehash(const std::string& password);

    const kesto::Binary& GetPasswordHash() const { return passwordHash_; }
    const std::string& GetSalt() const { return salt_; }
    const std::string& GetHashAlgorithm() const { return hashAlgorithm_; }
    kesto::DateTime GetLastPasswordChangeDate() const { return lastPasswordChange_; }
    // This instrument's own note, never sent to the site: the date a received
    // password's age counts from when the clock that set it ran far off this
    // instrument's (0: from its change date).
    kesto::DateTime GetPasswordAgeFrom() const { return passwordAgeFrom_; }
    void SetPasswordAgeFrom(kesto::DateTime date) { passwordAgeFrom_ = date; }
    // How far the site's clocks ran ahead of the clock of the instrument that
    // set the password, as that instrument measured it when it did (nothing:
    // it had heard no peer). Travels with the password, so every instrument
    // can read the password's date on its own clock.
    std::optional<kesto::DateTime> GetPasswordSiteAhead() const { return passwordSiteAhead_; }
    void SetPasswordSiteAhead(std::optional<kesto::DateTime> seconds) { passwordSiteAhead_ = seconds; }
    std::uint32_t GetFailedLoginAttempts() const { return failedLoginAttempts_; }
    // The newest of the change times below.
    kesto::DateTime GetLastModificationDate() const { return lastModification_; }
    // Each group of fields carries the time of its own last change, so that
    // changes of one user made on two instruments before they meet both
    // survive: a password set here and a block set there are different
    // groups and merge field by field. A record that knows one time only
    // reads as that time for every group.
    struct ChangeTimes {
        kesto::DateTime password = 0;  // hash, salt, hash form, change date
        kesto::DateTime status = 0;    // status and deletion (block, archive, delete)
        kesto::DateTime details = 0;   // names, type, models, validity, properties
        bool operator==(const ChangeTimes&) const = default;
    };
    const ChangeTimes& GetChangeTimes() const { return changeTimes_; }
    void SetChangeTimes(const ChangeTimes& times);
    // Takes, group by group, the fields of other where other changed them
    // later (of two changes stamped alike, the byte-wise larger group), so
    // every instrument ends with the same record whatever order it heard the
    // changes in. True when anything was taken.
    bool MergeFrom(const User& other);
    kesto::DateTime GetDeletionDate() const { return deletionDate_; }
    bool IsDeleted() const { return deletionDate_ != 0; }
    const UserProperties& GetProperties() const { return properties_; }
    std::optional<std::string> GetProperty(const std::string& key) const;

    void SetFailedLoginAttempts(std::uint32_t count);
    void MarkAsDeleted();
    void SetPasswordValidityMonths(std::optional<std::uint8_t> months);
    void SetProperty(const std::string& key, const std::string& value);
    void RemoveProperty(const std::string& key);
    void Modify(const std::string& firstName, const std::string& lastName, kesto::UserType type,
                kesto::UserStatus status, AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                UserProperties properties, const std::optional<std::string>& password);
    // Takes every field of other but the unique name and the failed-login counter.
    void AssignFrom(const User& other);

private:
    enum class Group { kPassword, kStatus, kDetails };
    // A change's time: now, but at least one second after every change of
    // this user seen so far, so a change made after seeing another wins over
    // it whatever the two instruments' clocks say.
    kesto::DateTime NextChangeTime() const;
    void Touch(Group group);
    void Touch(std::initializer_list<Group> groups);
    std::string GroupText(Group group) const;
    void TakeGroup(Group group, const User& other);
    // Sets a field to a value that passed its check and marks the record changed;
    // a value that did not pass changes nothing.
    template <class T>
    kesto::ErrorCode Change(T& field, const T& value, bool valid, Group group);

    std::string uniqueName_;
    std::string firstName_;
    std::string lastName_;
    kesto::UserType type_;
    kesto::UserStatus status_;
    kesto::Binary passwordHash_;
    std::string salt_;
    std::string hashAlgorithm_;
    AllowedModels allowedModels_;
    kesto::DateTime lastPasswordChange_;
    std::optional<unsigned int> validityMonths_;
    UserProperties properties_;
    std::uint32_t failedLoginAttempts_;
    kesto::DateTime lastModification_;
    kesto::DateTime deletionDate_;
    ChangeTimes changeTimes_;
    kesto::DateTime passwordAgeFrom_ = 0;
    std::optional<kesto::DateTime> passwordSiteAhead_;
};

}  // namespace korvan::user
