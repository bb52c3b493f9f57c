#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-utils/IJsonFile.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/LocalUserList.h"

namespace korvan {
class SettingsRepository;
}

namespace korvan::user {

// The users of "local-user-list.json". Every change of its own is written at
// once; when the file cannot be written the change is undone and the error
// returned, so memory and file never disagree. The change callback (the mesh
// publication) runs after each written change. Main loop only.
class LocalUserStore : public IUserStore, public sigc::trackable {
public:
    static constexpr kesto::ErrorCode kUserExists = static_cast<kesto::ErrorCode>(10401);
    static constexpr kesto::ErrorCode kPasswordViolatesConstraints = static_cast<kesto::ErrorCode>(10533);
    static constexpr kesto::ErrorCode kUserNotFound = static_cast<kesto::ErrorCode>(10940);
    static constexpr kesto::ErrorCode kWriteFailed = static_cast<kesto::ErrorCode>(-93755);
    // A change that would make a record take more of the site's store than a
    // record may (kesto::mesh::Store::kMaxRecordBytes), or that the site's
    // store cannot take: refused, nothing changed.
    static constexpr kesto::ErrorCode kRecordTooLarge = static_cast<kesto::ErrorCode>(10561);
    static constexpr kesto::ErrorCode kSiteStoreFull = static_cast<kesto::ErrorCode>(10562);
    // What the names and properties of the last record refused as too large
    // hold, in characters, and how many of them (from the first name on,
    // then the last name, then each property's name and value in order)
    // fit the room a record has.
    struct RecordRoom {
        std::size_t characters = 0;
        std::size_t fitting = 0;
    };
    // The refusal of such a record, in characters: what a user reads.
    static std::string RecordTooLargeText(const RecordRoom& room);
    // Whether the site's store, where the list is shared, can take an entry now.
    using ShareCheck = std::function<bool(const kesto::mesh::MeshEntry&)>;

    // settings may be null: every policy is then 0 and common passwords are refused.
    LocalUserStore(std::shared_ptr<kesto::IJsonFile> file, std::shared_ptr<SettingsRepository> settings,
                   sigc::slot<void()> changeCallback);

    bool DoesUserExist(const std::string& uniqueName) override;
    std::shared_ptr<IUser> GetUser(const std::string& uniqueName) override;
    // A right password of a record with an older hash form re-hashes it.
    bool IsPasswordCorrect(const std::string& uniqueName, const std::string& password) override;
    kesto::ErrorCode SetPassword(const std::string& uniqueName, const std::string& password) override;
    bool IsUserOfType(const std::string& uniqueName, const kesto::UserType& type) override;
    bool IsUserOfType(const std::string& uniqueName, const std::set<kesto::UserType>& types) override;
    std::vector<std::string> GetBlockedUsers() override;
    bool IsUserBlocked(const std::string& uniqueName) override;
    kesto::ErrorCode BlockUser(const std::string& uniqueName) override;
    // Also clears the failed-login counter, so the next typo does not block again.
    kesto::ErrorCode UnblockUser(const std::string& uniqueName) override;
    unsigned int GetFailedLoginAttempts(const std::string& uniqueName) override;
    // The counter counts in memory even when the file cannot be written, so a
    // read-only file never lifts the blocking after failed logins.
    bool IncrementFailedLoginAttempt(const std::string& uniqueName) override;
    bool ResetLoginAttempts(const std::string& uniqueName) override;
    std::optional<std::uint8_t> GetPasswordValidityMonths(const std::string& uniqueName) override;
    void ClearAllUsers() override;

    kesto::ErrorCode AddUser(const std::string& uniqueName, const std::string& firstName, const std::string& lastName,
                             const kesto::UserType& type, const kesto::UserStatus& status,
                             const std::string& password, AllowedModels allowedModels,
                             std::optional<unsigned int> validityMonths, const UserProperties& properties);
    kesto::ErrorCode ModifyUser(const std::string& uniqueName, const std::string& firstName,
                                const std::string& lastName, const kesto::UserType& type,
                                const kesto::UserStatus& status, const std::optional<std::string>& password,
                                AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                                const UserProperties& properties);
    kesto::ErrorCode RemoveUser(const std::string& uniqueName);
    kesto::ErrorCode ArchiveAllOperators();
    std::vector<std::shared_ptr<IUser>> GetAllUsers();
    bool SetUserManagementMode(UserManagementMode mode);
    UserManagementMode GetUserManagementMode() const { return list_->GetUserManagementMode(); }
    bool GenerateSiteId();
    bool SetSiteId(const std::string& siteId);
    std::string GetSiteId() const { return list_->GetSiteId(); }
    std::string GetSiteSecret() const { return list_->GetSiteSecret(); }
    bool ReplaceFromFile(const std::shared_ptr<kesto::IJsonFile>& file);
    // A restore of this instrument's own export, told to the mesh. On either
    // road each record keeps the change times it had in the export, so nothing
    // changed since elsewhere is undone: where a site shares the users, the
    // export's records meet the list (LocalUserList::MergeFromFile); alone,
    // the export replaces the list (LocalUserList::RestoreFromFile) until the
    // instrument meets its site again. counts, when given, says what it did.
    bool RestoreFromFile(const std::shared_ptr<kesto::IJsonFile>& file, bool sharedWithSite,
                         LocalUserList::RestoreCounts* counts = nullptr);
    // How far the site's clocks run ahead of this instrument's, for the
    // passwords set and received here.
    void SetSiteAhead(LocalUserList::SiteAhead siteAhead) { list_->SetSiteAhead(std::move(siteAhead)); }
    // Asked before a new record or a change that makes a record larger is
    // made; a block, unblock, archive, deletion or password never asks (none
    // makes a record larger than LocalUserList::LargestEntryBytes says).
    void SetShareCheck(ShareCheck check) { shareCheck_ = std::move(check); }
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> GetMeshEntries();
    // Runs after records received from the site changed the list (the change
    // callback does not: the site has them already).
    void SetReceivedCallback(sigc::slot<void()> receivedCallback) { receivedCallback_ = std::move(receivedCallback); }
    void ApplySyncedEntries(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries);
    bool MatchesPasswordPolicy(const std::string& uniqueName, const std::string& password);

    // The local record itself (live users only).
    std::shared_ptr<User> GetLocalUser(const std::string& uniqueName) const { return list_->GetUser(uniqueName); }
    const std::shared_ptr<LocalUserList>& GetList() const { return list_; }
    // Of the last change refused with kRecordTooLarge.
    RecordRoom LastRecordRefusal() const { return lastRefusal_; }

private:
    // Writes the list; on failure puts the snapshot back. Calls the change
    // callback after a successful write when notify is set.
    kesto::ErrorCode Commit(const LocalUserList::Snapshot& before, bool notify);
    // Whether user, as changed, may stand: a record whose largest form grew
    // past roomBefore must fit what a record may take, and the site's store
    // take it. Logged when not.
    kesto::ErrorCode CheckRoom(const std::shared_ptr<User>& user, std::size_t roomBefore);
    void Notify();

    std::shared_ptr<LocalUserList> list_;
    std::shared_ptr<SettingsRepository> settings_;
    sigc::slot<void()> changeCallback_;
    sigc::slot<void()> receivedCallback_;
    ShareCheck shareCheck_;
    RecordRoom lastRefusal_;
};

}  // namespace korvan::user
