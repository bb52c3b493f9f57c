#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUserManager.h"

namespace kesto {
class JsonFile;
namespace mesh {
class IMeshService;
}
}  // namespace kesto

namespace korvan {
class IFileLocator;
class SettingsRepository;
namespace core {
class GlobalStatus;
}
namespace report {
class IAudittrailWriter;
}
namespace settings::configuration {
class UserManager;
}
}  // namespace korvan

namespace korvan::user {

class ILoginService;
class LocalUserStore;

// Stand-in until user management is built: the local users of
// "local-user-list.json" (or of a list in memory), with the login, logout and
// password operations the state machine calls, the login and logout signals,
// and the names of sessions it is told about.
class UserManager : public IUserManager {
public:
    static constexpr kesto::ErrorCode kUserNotLoggedIn = static_cast<kesto::ErrorCode>(10185);
    static constexpr kesto::ErrorCode kWrongPassword = static_cast<kesto::ErrorCode>(10288);
    static constexpr kesto::ErrorCode kSamePassword = static_cast<kesto::ErrorCode>(10355);
    static constexpr kesto::ErrorCode kAlreadyLoggedOut = static_cast<kesto::ErrorCode>(10588);
    static constexpr kesto::ErrorCode kAlreadyLoggedIn = static_cast<kesto::ErrorCode>(10644);
    static constexpr kesto::ErrorCode kInvalidSession = static_cast<kesto::ErrorCode>(10257);
    static constexpr kesto::ErrorCode kUserNotFound = static_cast<kesto::ErrorCode>(10940);
    static constexpr kesto::ErrorCode kNotAllowed = static_cast<kesto::ErrorCode>(10427);

    // As the instrument builds it: sets the password rules from the configuration
    // and the common-password file and reads the local user list.
    UserManager(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::JsonFile> localUserList,
                std::shared_ptr<kesto::JsonFile> commonPasswords, std::shared_ptr<report::IAudittrailWriter> writer,
                std::shared_ptr<core::GlobalStatus> globalStatus, std::shared_ptr<SettingsRepository> settings,
                std::shared_ptr<settings::configuration::UserManager> configuration,
                std::shared_ptr<kesto::IMainloop> mainloop);
    explicit UserManager(std::shared_ptr<kesto::IMainloop> mainloop,
                         std::shared_ptr<core::GlobalStatus> globalStatus = nullptr);
    ~UserManager() override;

    kesto::Signal<SessionId> UserLoggedIn;
    kesto::Signal<SessionId> UserLoggedOut;
    // Emitted by LogOut with the session that logged out.
    kesto::Signal<SessionId> LoggedOut;

    // Keeps the mesh service and applies the stored mesh and directory settings.
    void Initialize(std::shared_ptr<kesto::mesh::IMeshService> meshService);
    std::shared_ptr<kesto::mesh::IMeshService> GetMeshService() const { return meshService_; }
    // Re-read and apply the approved "MeshSynchronization" and "ActiveDirectory"
    // values (a change still waiting for approval does not count).
    void UpdateMeshSynchronizationSettings();
    void UpdateActiveDirectorySettings();
    // Whether user data is synchronised over the mesh, and whether the directory
    // is used, as last applied.
    bool IsMeshSynchronizationEnabled() const { return meshSynchronization_; }
    bool IsActiveDirectoryEnabled() const { return activeDirectory_; }
    int GetMeshUpdateCount() const { return meshUpdates_; }
    int GetActiveDirectoryUpdateCount() const { return activeDirectoryUpdates_; }

    std::string GetSiteId() override;
    std::optional<kesto::UserName> GetFullName(SessionId session) override;
    std::optional<kesto::UserType> GetUserType(SessionId session) override;
    // The user name the session was opened for; empty for a session only named
    // with SetSessionUser.
    std::optional<std::string> GetUniqueName(SessionId session) override;
    std::optional<std::string> GetCompanyTag(SessionId session) override;
    // The in-memory list has no site to join or restore: both answer 10427.
    kesto::ErrorCode JoinExistingSiteWithLocalUserList(SessionId session,
                                                       std::shared_ptr<kesto::IJsonFile> userList) override;
    kesto::ErrorCode RestoreLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList) override;

    // Records the name of the user behind a session.
    void SetSessionUser(SessionId session, const std::string& firstName, const std::string& lastName);

    // The service told about logins and logouts.
    void SetLoginService(std::shared_ptr<ILoginService> loginService);

    // Adds an active local user (empty names become the unique name); a user key
    // token opens a session for the user whose name is its bytes.
    kesto::ErrorCode AddUser(const std::string& userName, const std::string& password, kesto::UserType type,
                             const std::string& firstName = "", const std::string& lastName = "");
    const std::shared_ptr<LocalUserStore>& GetLocalUserStore() const { return localStore_; }

    kesto::ErrorCode OpenLoginSession(SessionId* session, const std::string& userName);
    kesto::ErrorCode OpenLoginSessionWithToken(SessionId* session, const kesto::Binary& token);
    kesto::ErrorCode LogIn(SessionId session, const std::string& password);
    kesto::ErrorCode LogOut(SessionId session);
    kesto::ErrorCode ChangePassword(SessionId session, const std::string& currentPassword,
                                    const std::string& newPassword);
    bool IsUserOfType(SessionId session, const kesto::UserType& type) override;
    bool IsUserOfType(SessionId session, const std::set<kesto::UserType>& types);
    // 1 when no session is logged in, 2 when one is.
    int GetLoginAvailability() const;
    // 1 when a session is logged in, 2 when none is.
    int GetLogoutAvailability() const;
    bool IsLoggedIn(SessionId session) const;

private:
    std::string SessionUserName(SessionId session) const;

    std::shared_ptr<IFileLocator> locator_;
    std::shared_ptr<kesto::JsonFile> localUserList_;
    std::shared_ptr<kesto::JsonFile> commonPasswords_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<SettingsRepository> settings_;
    std::shared_ptr<settings::configuration::UserManager> configuration_;
    std::shared_ptr<kesto::mesh::IMeshService> meshService_;
    bool meshSynchronization_ = false;
    bool activeDirectory_ = false;
    int meshUpdates_ = 0;
    int activeDirectoryUpdates_ = 0;
    std::shared_ptr<core::GlobalStatus> globalStatus_;
    std::shared_ptr<ILoginService> loginService_;
    std::map<SessionId, std::pair<std::string, std::string>> names_;
    std::shared_ptr<LocalUserStore> localStore_;
    std::map<SessionId, std::string> sessions_;
    std::set<SessionId> loggedIn_;
    SessionId nextSession_ = 1;
};

}  // namespace korvan::user
