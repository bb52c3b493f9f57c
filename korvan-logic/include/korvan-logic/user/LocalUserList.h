#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-utils/IJsonFile.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/user/User.h"
#include "korvan-logic/user/UserManagementMode.h"

namespace korvan::user {

// The local users with the user-management mode and the site id, kept in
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
        std::vector<std::shared_ptr<User>> records;
        std::vector<User> values;
    };

    explicit LocalUserList(std::shared_ptr<kesto::IJsonFile> file);

    Json::Value Serialize() const;
    void Deserialize(const Json::Value& document);
    bool WriteToFile();

    void SetUserManagementMode(UserManagementMode mode) { mode_ = mode; }
    UserManagementMode GetUserManagementMode() const { return mode_; }
    void SetSiteId(const std::string& siteId) { siteId_ = siteId; }
    const std::string& GetSiteId() const { return siteId_; }
    void GenerateSiteId();

    std::vector<std::shared_ptr<User>> GetUsers() const;
    std::shared_ptr<User> GetUser(const std::string& uniqueName) const;
    bool DoesUserExist(const std::string& uniqueName) const { return GetUser(uniqueName) != nullptr; }
    std::size_t GetUserCount() const;
    bool ContainsUser(const std::string& uniqueName) const { return FindUser(uniqueName) != nullptr; }
    std::shared_ptr<User> FindUser(const std::string& uniqueName) const;
    void AddUser(const std::shared_ptr<User>& user);
    void DeleteUserWithUniqueUserName(const std::string& uniqueName);
    bool ClearUsers();
    void ApplySyncedEntries(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries);
    bool ReplaceFromFile(const std::shared_ptr<kesto::IJsonFile>& file);
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> GetMeshEntries();

    Snapshot TakeSnapshot() const;
    void Restore(const Snapshot& snapshot);

private:
    std::string FilePath() const;

    std::shared_ptr<kesto::IJsonFile> file_;
    UserManagementMode mode_ = UserManagementMode::kUserless;
    std::string siteId_;
    std::vector<std::shared_ptr<User>> users_;
};

}  // namespace korvan::user
