#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/user/IUserManager.h"
#include "korvan-logic/user/LocalUserList.h"
#include "korvan-logic/user/UserManagementMode.h"
#include "user/UserAudit.h"

namespace kesto {
class IJsonFile;
namespace mesh {
class IMeshService;
struct MeshEntry;
}  // namespace mesh
}  // namespace kesto

namespace korvan::user {

class ILoginService;
class ISessionRights;
class MeshSyncController;
class UserStores;
struct SiteUserData;

// The site the instrument belongs to: setting up a new one with its first
// users, joining one with its user list, restoring the list, the mesh that
// shares the list with the site's other instruments and the directory and
// mesh settings that decide where users come from. Main loop only.
class UserSite : public sigc::trackable {
public:
    // Changes the user management mode: everybody is logged out, every session
    // dropped and the stores rebuilt.
    using SetMode = std::function<void(UserManagementMode mode, bool resetUserGroup, bool newSiteId)>;

    UserSite(UserStores& stores, ISessionRights& rights, UserAudit audit, SetMode setMode);
    ~UserSite();
    UserSite(const UserSite&) = delete;
    UserSite& operator=(const UserSite&) = delete;

    void SetLoginService(std::shared_ptr<ILoginService> loginService) { loginService_ = std::move(loginService); }
    void Initialize(std::shared_ptr<kesto::mesh::IMeshService> meshService);
    // After a mode change: the mesh gets the site's identity and the new
    // local store's entries. With leftSiteListed (a site is being joined and
    // the list still names the one left until the joined list replaces it)
    // the mesh is not given that identity back: it holds none until the mesh
    // is switched on for the joined site.
    void OnModeChanged(bool leftSiteListed = false);
    // After a change of the local list or of a token user.
    void OnLocalChange();
    // The instrument leaves its site (a new site, a site joined, userless):
    // nothing the mesh holds or heard of the old site is served or merged
    // after it.
    void ForgetSite();

    void UpdateMeshSynchronizationSettings();
    void UpdateActiveDirectorySettings();
    bool IsMeshSynchronizationEnabled() const { return meshSynchronization_; }
    bool IsActiveDirectoryEnabled() const { return activeDirectory_; }
    int GetMeshUpdateCount() const { return meshUpdates_; }
    int GetActiveDirectoryUpdateCount() const { return activeDirectoryUpdates_; }
    const std::shared_ptr<kesto::mesh::IMeshService>& GetMeshService() const { return meshService_; }
    const std::shared_ptr<MeshSyncController>& GetMeshSyncController() const { return meshSync_; }

    std::string GetSiteId();
    void InitializeUserlessMode();
    kesto::ErrorCode InitializeNewSite(const std::vector<SiteUserData>& users);
    kesto::ErrorCode JoinExistingSiteWithLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList);
    kesto::ErrorCode RestoreLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList);
    // What the last restore that succeeded did, as its answer says it; nothing
    // once a restore failed.
    std::optional<LocalUserList::RestoreCounts> GetLastRestoreCounts() const { return lastRestore_; }
    // Switches mesh synchronisation and the directory login off for a site
    // change, as a settings change of the caller's: while approval is on it
    // waits for an approval, and both run on their approved values meanwhile.
    void DisableSiteSynchronization();
    void ApplySyncedUsers(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries);

private:
    // 0 in userless mode or for a logged-in system administrator.
    kesto::ErrorCode CheckSiteSetUpRight(SessionId session);
    void PutBackLocalUserList(const Json::Value& list, UserManagementMode mode);

    UserStores& stores_;
    ISessionRights& rights_;
    UserAudit audit_;
    SetMode setMode_;
    std::shared_ptr<ILoginService> loginService_;
    std::shared_ptr<kesto::mesh::IMeshService> meshService_;
    std::shared_ptr<MeshSyncController> meshSync_;
    bool meshSynchronization_ = false;
    bool activeDirectory_ = false;
    int meshUpdates_ = 0;
    int activeDirectoryUpdates_ = 0;
    std::optional<LocalUserList::RestoreCounts> lastRestore_;
};

}  // namespace korvan::user
