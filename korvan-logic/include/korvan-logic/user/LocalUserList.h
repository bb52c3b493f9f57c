#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-utils/IJsonFile.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/user/User.h"
#include "korvan-logic/user/UserManagementMode.h"
#include "korvan-logic/user/UserRecords.h"

namespace korvan::user {

// The local users with the user-management mode, the site id and the site
// secret, kept in
// "local-user-list.json". A deleted user stays as a deletion marker (deletion
// date set): written and published like any record, hidden from look-ups of
// live users. Main loop only.
class LocalUserList {
public:
    // What a failed write puts back: the list as it was, each record with its
    // old field values in the same object.
    struct Snapshot {
        UserManagementMode mode;
        std::string siteId;
        std::string siteSecret;
        std::vector<std::shared_ptr<User>> records;
        std::vector<User> values;
    };

    // A file found damaged (IsDamaged) gives a list with user management on
    // and no user: nobody gets in on it.
    explicit LocalUserList(std::shared_ptr<kesto::IJsonFile> file);

    // Why a document cannot be the list: not an object, no "users" array (or
    // null), no known "mode" word, a "site_id" that is not text; empty when it
    // can. The file's loader takes the backup for such a document.
    static std::string CheckShape(const Json::Value& document);

    Json::Value Serialize() const;
    void Deserialize(const Json::Value& document);
    bool WriteToFile();

    void SetUserManagementMode(UserManagementMode mode) { mode_ = mode; }
    UserManagementMode GetUserManagementMode() const { return mode_; }
    // The site secret belongs to its site id: another id drops it.
    void SetSiteId(const std::string& siteId);
    const std::string& GetSiteId() const { return siteId_; }
    // A new site: a new site id and a new site secret.
    void GenerateSiteId();
    // The 32 raw bytes that instruments of the site prove to each other in the
    // mesh ("site_secret" in the file, Base64); empty when the site has none.
    const std::string& GetSiteSecret() const { return siteSecret_; }

    std::vector<std::shared_ptr<User>> GetUsers() const;
    std::shared_ptr<User> GetUser(const std::string& uniqueName) const;
    bool DoesUserExist(const std::string& uniqueName) const { return GetUser(uniqueName) != nullptr; }
    std::size_t GetUserCount() const;
    bool ContainsUser(const std::string& uniqueName) const { return FindUser(uniqueName) != nullptr; }
    std::shared_ptr<User> FindUser(const std::string& uniqueName) const;
    void AddUser(const std::shared_ptr<User>& user);
    void DeleteUserWithUniqueUserName(const std::string& uniqueName);
    bool ClearUsers();
    // Merges the records of other instruments field group by field group
    // (User::MergeFrom). True when a record was added or changed.
    bool ApplySyncedEntries(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries);
    // The mesh store's merge of two values of one user's entry, by the same
    // rule: the merged value, or nothing when theirs is not a user record
    // (ours stays).
    static std::optional<std::string> MergeMeshValues(const std::string& key, const std::string& ours,
                                                      const std::string& theirs);
    // The bytes the user's entry adds to the site's store's answer at most,
    // whatever a later block, unblock, archive, deletion or password does to
    // the record: its names, type and properties as they are, the rest at
    // its largest. The user routes keep it within kesto::mesh::Store::
    // kMaxRecordBytes, so those changes always fit.
    static std::size_t LargestEntryBytes(const User& user);
    // The room a record of the site's store keeps in its bound: its
    // LargestEntryBytes, so that a block, an unblock, an archive, a
    // deletion or a password always fits (0 for a value that is no record).
    static std::size_t MeshEntryRoom(const std::string& key, const std::string& value);
    // When the record of the site's store was made, as far as it tells: the
    // earliest change it carries (of its password, status and details, each
    // made with the record). Of the records a site's store cannot take all,
    // the newest are left out; a value that is no record counts as newest.
    static std::int64_t MeshEntryOrder(const std::string& key, const std::string& value);
    bool ReplaceFromFile(const std::shared_ptr<kesto::IJsonFile>& file);
    // What a restore did: records of the export it took (added, or changed
    // here), and records it left as they were here because their change was
    // newer than the export's.
    struct RestoreCounts {
        std::size_t taken = 0;
        std::size_t kept = 0;
    };
    // "N records taken, M kept because they were newer".
    static std::string RestoreCountsText(const RestoreCounts& counts);
    // The list of file (this instrument's own export) becomes the list, for
    // an instrument whose users no site shares at the moment: each record
    // keeps the change times it had in the export, and users held here that
    // it lacks leave the list. When the instrument meets its site again, the
    // ordinary merge keeps every change made elsewhere since.
    bool RestoreFromFile(const std::shared_ptr<kesto::IJsonFile>& file, RestoreCounts* counts = nullptr);
    // The records of file (this instrument's own export) meet the list as a
    // peer's do: each keeps its own change times, and field group by field
    // group the later change wins, so a change made after the export (here or
    // elsewhere in the site) and a later deletion stay, and what the list
    // lacks comes back. Mode, site id and secret stay as they are.
    bool MergeFromFile(const std::shared_ptr<kesto::IJsonFile>& file, RestoreCounts* counts = nullptr);
    // A received password's date is shifted by this much at most: half the
    // shortest validity a password has (one month, at least 28 days). The
    // measures it comes from are the setter's and ours of the site's clocks,
    // which members' datagrams move (any holder of the secret's among them),
    // so claimed clocks neither expire a password at once elsewhere nor keep
    // one alive for long.
    static constexpr kesto::DateTime kLongestShift = 14LL * 24 * 3600;
    // How far the site's clocks run ahead of this instrument's (whole
    // seconds; nothing when unknown), asked whenever a password is set here
    // or received.
    using SiteAhead = std::function<std::optional<kesto::DateTime>()>;
    void SetSiteAhead(SiteAhead siteAhead) { siteAhead_ = std::move(siteAhead); }
    // Notes the measure in a password just set here.
    void StampPassword(User& user) const;
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> GetMeshEntries();

    Snapshot TakeSnapshot() const;
    void Restore(const Snapshot& snapshot);

private:
    std::string FilePath() const;

    std::shared_ptr<kesto::IJsonFile> file_;
    UserManagementMode mode_ = UserManagementMode::kUserless;
    std::string siteId_;
    std::string siteSecret_;
    UserRecords users_;
    // A peer's change this far ahead of our clock is logged, once per user.
    static constexpr kesto::DateTime kFarAhead = 300;
    std::set<std::string> aheadLogged_;
    // A received password's date on this instrument's clock: shifted by how
    // far the setter's clock ran off the site's against how far ours does.
    // A shift is logged once per user.
    void JudgeReceivedPassword(User& user);
    std::optional<kesto::DateTime> SiteAheadNow() const;
    std::set<std::string> behindLogged_;
    SiteAhead siteAhead_;
};

}  // namespace korvan::user
