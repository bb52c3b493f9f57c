#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUser.h"
#include "korvan-logic/user/IUserManager.h"
#include "korvan-logic/user/UserManagementMode.h"

namespace kesto::mesh {
class IMeshService;
struct MeshEntry;
}  // namespace kesto::mesh

namespace korvan {
class IFileLocator;
class SettingsRepository;
namespace report {
class IAudittrailWriter;
}
namespace settings::configuration {
class UserManager;
}
}  // namespace korvan

namespace korvan::user {

class ActiveDirectoryAccess;
class ActiveDirectoryUserStore;
class DeviceTokens;
class ILoginService;
class IUserStore;
class LocalUserStore;
class LoginAttempts;
class LoginPaths;
class LoginSession;
class LoginSessions;
class MeshSyncController;
class TokenUserStore;
class UserAdministration;
class UserSite;
class UserStores;
enum class LoginRoad;
namespace token {
class UserToken;
}

// One user of a new site's first list.
struct SiteUserData {
    std::string uniqueName;
    std::string firstName;
    std::string lastName;
    std::string password;
    kesto::UserType type = kesto::UserType::kUndefined;
    std::uint32_t passwordValidityMonths = 0;
};

// The one component through which states, web requests and the report store see
// users: the user stores in their look-up order, the login sessions, logins,
// logouts, failed logins and rights. Main loop only.
//
// Only one login exists at a time. Opening a session never replaces a logged-in
// session of the same user. A password is checked only by the store that
// returned the user record. Browsers address sessions by an opaque token, never
// by the internal id; web sessions idle longer than the configured time are
// logged out and dropped.
class UserManager : public IUserManager, public sigc::trackable {
public:
    static constexpr kesto::ErrorCode kUserNotLoggedIn = static_cast<kesto::ErrorCode>(10185);
    static constexpr kesto::ErrorCode kWrongPassword = static_cast<kesto::ErrorCode>(10288);
    static constexpr kesto::ErrorCode kSamePassword = static_cast<kesto::ErrorCode>(10355);
    static constexpr kesto::ErrorCode kNoPassword = static_cast<kesto::ErrorCode>(10423);
    static constexpr kesto::ErrorCode kNotAllowed = static_cast<kesto::ErrorCode>(10427);
    static constexpr kesto::ErrorCode kPasswordExpired = static_cast<kesto::ErrorCode>(10432);
    static constexpr kesto::ErrorCode kAlreadyLoggedOut = static_cast<kesto::ErrorCode>(10588);
    static constexpr kesto::ErrorCode kUserBlocked = static_cast<kesto::ErrorCode>(10591);
    static constexpr kesto::ErrorCode kAlreadyLoggedIn = static_cast<kesto::ErrorCode>(10644);
    static constexpr kesto::ErrorCode kUserArchived = static_cast<kesto::ErrorCode>(10692);
    static constexpr kesto::ErrorCode kWrongMode = static_cast<kesto::ErrorCode>(10824);
    static constexpr kesto::ErrorCode kOperatorOnInstrumentOnly = static_cast<kesto::ErrorCode>(10903);
    static constexpr kesto::ErrorCode kAdministratorInBrowserOnly = static_cast<kesto::ErrorCode>(10904);
    static constexpr kesto::ErrorCode kLoginNotAllowed = static_cast<kesto::ErrorCode>(10918);
    static constexpr kesto::ErrorCode kInvalidSession = static_cast<kesto::ErrorCode>(10257);
    static constexpr kesto::ErrorCode kUserNotFound = static_cast<kesto::ErrorCode>(10940);
    static constexpr kesto::ErrorCode kUserKeyNotBlockable = static_cast<kesto::ErrorCode>(10953);
    static constexpr unsigned kDefaultSessionIdleTimeoutMinutes = 30;
    // Web sessions opened but not logged in, at most (the userless session not counted).
    static constexpr std::size_t kMaxSessionsNotLoggedIn = 32;

    // Runs after each login and each logout, before the call returns: the
    // composition root has the browsers reload what they show.
    using LoginChangeHook = std::function<void()>;

    // As the instrument builds it: reads the configuration, sets the password
    // rules and the common-password list. The stores come with Initialize.
    UserManager(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::IJsonFile> localUserList,
                std::shared_ptr<kesto::IJsonFile> commonPasswords, std::shared_ptr<report::IAudittrailWriter> writer,
                LoginChangeHook loginChanged, std::shared_ptr<SettingsRepository> settings,
                std::shared_ptr<settings::configuration::UserManager> configuration,
                std::shared_ptr<kesto::IMainloop> mainloop);
    // A manager over a user list in memory with user management enabled and
    // the default configuration, initialised, for components that need users
    // but no files.
    explicit UserManager(std::shared_ptr<kesto::IMainloop> mainloop,
                         LoginChangeHook loginChanged = nullptr);
    ~UserManager() override;

    // After each successful login and each logout, with the session's id.
    kesto::Signal<std::uint64_t> LoginSignal;
    kesto::Signal<std::uint64_t> LogoutSignal;

    // Builds the stores for the stored mode and applies the mesh and directory settings.
    void Initialize(std::shared_ptr<kesto::mesh::IMeshService> meshService);
    void SetLoginService(std::shared_ptr<ILoginService> loginService);
    std::shared_ptr<kesto::mesh::IMeshService> GetMeshService() const;

    // Re-read and apply the approved "MeshSynchronization" and "ActiveDirectory" values.
    void UpdateMeshSynchronizationSettings();
    void UpdateActiveDirectorySettings();
    bool IsMeshSynchronizationEnabled() const;
    bool IsActiveDirectoryEnabled() const;
    int GetMeshUpdateCount() const;
    int GetActiveDirectoryUpdateCount() const;

    // Mode changes log everybody out, drop every session and rebuild the stores.
    void SetUserManagementMode(UserManagementMode mode, bool resetUserGroup, bool newSiteId);
    UserManagementMode GetUserManagementMode() const;
    // How many mode changes were made, counted before their logout is told:
    // whoever hears that logout (session 0) can tell what came before it.
    std::uint64_t GetModeChanges() const { return modeChanges_; }

    // IUserManager
    std::string GetSiteId() override;
    std::optional<kesto::UserName> GetFullName(SessionId session) override;
    std::optional<kesto::UserType> GetUserType(SessionId session) override;
    std::optional<std::string> GetUniqueName(SessionId session) override;
    std::optional<std::string> GetCompanyTag(SessionId session) override;
    bool IsUserOfType(SessionId session, const kesto::UserType& type) override;
    kesto::ErrorCode JoinExistingSiteWithLocalUserList(SessionId session,
                                                       std::shared_ptr<kesto::IJsonFile> userList) override;
    kesto::ErrorCode RestoreLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList) override;
    // What the last restore that succeeded took and kept, for its answer
    // ("N records taken, M kept because they were newer"); empty once a
    // restore failed.
    std::string GetLastRestoreText() const;

    // Opening sessions: at the instrument for operators, in a browser for
    // everybody else, by name or by a user-key token image.
    kesto::ErrorCode OpenLoginSessionWithUsername(SessionId* session, const std::string& uniqueName);
    kesto::ErrorCode OpenLoginSession(SessionId* session, const std::string& uniqueName);
    kesto::ErrorCode OpenLoginSessionWithToken(SessionId* session, const kesto::Binary& token);
    // The forms the instrument's login screens use: a name or password that only
    // the directory can answer for is asked off the main loop, and done runs on
    // the main loop with the outcome (at once when no directory is asked). When
    // the requester is gone by then, nothing is opened or logged in and done is
    // not called (a wrong password still counts).
    using OpenDone = std::function<void(kesto::ErrorCode, SessionId)>;
    using LogInDone = std::function<void(kesto::ErrorCode)>;
    void OpenLoginSessionWithUsernameAsync(const std::string& uniqueName, std::weak_ptr<void> requester,
                                           OpenDone done);
    void LogInAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester, LogInDone done);
    kesto::ErrorCode OpenLoginSessionForUser(SessionId* session, const std::shared_ptr<IUser>& user,
                                             bool openedOnInstrument);
    // For a browser's request about a name only the directory may know: an
    // access of its own to ask the server off the main loop; empty when no
    // server would be asked for the name.
    std::shared_ptr<ActiveDirectoryAccess> DirectoryAccessFor(const std::string& uniqueName);
    // Runs work with the server's answer for the name (nullptr: nobody), as
    // asked off the loop: meanwhile the directory store gives that answer for
    // the name instead of asking the server again.
    void WithDirectoryAnswer(const std::string& uniqueName, std::shared_ptr<IUser> user,
                             const std::function<void()>& work);

    // The opaque Bearer token of a session (32 lower-case hex digits), and the
    // session a token names. Resolving counts as activity of the session.
    std::optional<std::string> GetSessionToken(SessionId session) const;
    std::optional<SessionId> ResolveSessionToken(const std::string& token);
    // Logs out and drops every web session idle for longer than the configured time.
    void ExpireIdleSessions();
    // The monotonic time source of the idle expiry and the login waits (tests
    // give a virtual one), and its time now.
    void SetMonotonicClock(std::function<kesto::Duration()> clock);
    kesto::Duration GetMonotonicNow() const;

    // A wrong password in a login from the network (a session not opened on
    // the instrument, of a user who is no operator) blocks nobody: it makes
    // that user's next web logins wait, longer with each failure in a row.
    // While it waits, LogIn and VerifyPassword of such a session refuse with
    // 10918 and check no password.
    kesto::ErrorCode LogIn(SessionId session, const std::string& password);
    // The network address the session's password comes from and the request's
    // Cookie field (its device token for the session's name, if any): set by
    // the web before a password of the session is looked at.
    void SetWebPeer(SessionId session, const std::string& address, std::string_view cookieField = {});
    // The network (an IPv4 /24, an IPv6 /64) the sessions opened from now on
    // come from, set by the web around an open; empty: none (the instrument's
    // own). Sessions without a login give way from the network holding the
    // most of them.
    void SetOpeningNetwork(std::string network, std::string address = {});
    // The Set-Cookie value of a new device token for the session's user (none
    // for an unknown session or a name that gets none).
    std::optional<std::string> IssueDeviceCookie(SessionId session) const;
    // The key device tokens are signed with; until it is given, one of this run only.
    void SetDeviceTokenKey(kesto::Binary key);
    // Where the counts of wrong web passwords are kept across restarts: taken
    // up now, written after each wrong password counted.
    void SetWebLoginCountsFile(std::shared_ptr<kesto::IJsonFile> file);
    // How long a web login of the session must still wait (zero when none).
    kesto::Duration GetWebLoginWait(SessionId session) const;
    kesto::ErrorCode LogOut(SessionId session);
    void LogOutAllSessions();
    bool IsPasswordCorrect(SessionId session, const std::string& password);
    bool IsPasswordCorrect(const std::string& uniqueName, const std::string& password);
    // The session user's password checked like a login: 0 when it is right
    // (the failed attempts start again), 10288 when it is wrong, 10591 when
    // the user is blocked or this failure reached the maximum of failed
    // attempts, 10257/10940 for an unknown session or user. Asking for the
    // current password must not allow more guesses than a login does.
    kesto::ErrorCode VerifyPassword(SessionId session, const std::string& password);
    // The form the instrument's screens use: the password of a directory user
    // is checked off the main loop and done runs on the main loop with the
    // outcome (at once for every other user). When the requester is gone by
    // then, done is not called; a wrong password still counts.
    using VerifyDone = std::function<void(kesto::ErrorCode)>;
    void VerifyPasswordAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                             VerifyDone done);
    // Checks the current password itself: 10288 when it is wrong.
    kesto::ErrorCode ChangePassword(SessionId session, const std::string& currentPassword,
                                    const std::string& newPassword);

    bool IsAnyUserLoggedIn() const;
    // 1 when no session is logged in, 2 when one is.
    int GetLoginAvailability() const;
    // 1 when a session is logged in, 2 when none is.
    int GetLogoutAvailability() const;
    // 2 unknown or userless, 3 blocked, 1 logged in, 0 not logged in.
    int GetLoginState(SessionId session);
    bool IsUserOfType(SessionId session, const std::set<kesto::UserType>& types);
    std::optional<unsigned int> GetFailedLoginAttempts(SessionId session);
    std::optional<unsigned int> GetRemainingLoginAttempts(SessionId session);
    std::optional<std::string> GetLastLoggedInUser() const;
    bool IsLocalUser(SessionId session);
    bool IsTokenUser(SessionId session);
    std::optional<AllowedModels> GetAllowedModels(SessionId session);
    std::pair<kesto::ErrorCode, std::optional<std::uint8_t>> GetPasswordValidityMonths(SessionId session);
    std::pair<kesto::ErrorCode, std::optional<std::int64_t>> GetTimeUntilPasswordExpiration(SessionId session);
    bool IsServiceEngineerTokenCreationAllowed() const;
    bool DoesUserExist(const std::string& uniqueName);
    std::shared_ptr<IUser> GetUserFromStores(const std::string& uniqueName);
    bool IsUserBlocked(const std::shared_ptr<IUser>& user);
    bool IsUserBlocked(const std::string& uniqueName);
    bool IsSessionUserBlocked(SessionId session);

    std::shared_ptr<LoginSession> GetLoginSession(SessionId session) const;
    std::shared_ptr<LoginSession> RemoveLoginSession(SessionId session);
    bool DoesLoginSessionExist(SessionId session) const;
    std::size_t GetLoginSessionCount() const;
    bool IsLoggedIn(SessionId session) const;
    bool IsWebSession(SessionId session) const;
    bool IsInstrumentSession(SessionId session) const;
    // The road by which the session gets its login.
    LoginRoad RoadOf(SessionId session) const;
    std::optional<std::string> GetNonce(SessionId session);
    std::optional<kesto::Binary> GetSessionPublicKey(SessionId session);
    std::optional<std::string> DecryptWithSessionKey(SessionId session, const std::string& base64);

    const std::shared_ptr<LocalUserStore>& GetLocalUserStore() const;
    const std::shared_ptr<TokenUserStore>& GetTokenUserStore() const;
    const std::shared_ptr<ActiveDirectoryAccess>& GetActiveDirectoryAccess() const;
    const std::shared_ptr<ActiveDirectoryUserStore>& GetActiveDirectoryUserStore() const;
    // Appends a further store to the look-up order (the directory store).
    void AppendUserStore(std::shared_ptr<IUserStore> store);
    // User administration: a logged-in user administrator only.
    kesto::ErrorCode AddNewUserToLocalUserList(SessionId session, const std::string& uniqueName,
                                               const std::string& firstName, const std::string& lastName,
                                               const kesto::UserType& type, const kesto::UserStatus& status,
                                               const std::string& password, AllowedModels allowedModels,
                                               std::optional<unsigned int> validityMonths,
                                               const std::map<std::string, std::string>& properties);
    kesto::ErrorCode ModifyLocalUser(SessionId session, const std::string& uniqueName, const std::string& firstName,
                                     const std::string& lastName, kesto::UserType type, kesto::UserStatus status,
                                     AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                                     std::map<std::string, std::string> properties,
                                     std::optional<std::string> newPassword);
    std::pair<kesto::ErrorCode, std::vector<std::shared_ptr<IUser>>> GetAllUsersFromLocalList(SessionId session);
    std::shared_ptr<IUser> GetUserWithUniqueName(SessionId session, const std::string& uniqueName);
    kesto::ErrorCode SetPassword(SessionId session, const std::string& uniqueName, const std::string& newPassword);
    std::vector<std::string> GetBlockedUsers(SessionId session);
    kesto::ErrorCode BlockUser(SessionId session, const std::string& uniqueName);
    kesto::ErrorCode UnblockUser(SessionId session, const std::string& uniqueName);
    std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> CreateNewToken(
        SessionId session, const std::string& uniqueName, const std::string& firstName, const std::string& lastName,
        const kesto::UserType& type, AllowedModels allowedModels, std::uint8_t validityMonths,
        kesto::DateTime trainingExpiration, const std::string& password);
    // The image of a held token, for a user administrator or the token's own session.
    std::pair<kesto::ErrorCode, std::vector<unsigned char>> GetTokenData(SessionId session,
                                                                         const std::string& uniqueName);
    std::pair<kesto::ErrorCode, std::vector<unsigned char>> GetTokenData(SessionId session);
    void InitializeUserlessMode();
    // Only without users or for a logged-in system administrator.
    kesto::ErrorCode InitializeNewSite(const std::vector<SiteUserData>& users);
    void DisableSiteSynchronization();
    // Hands the user entries of the mesh store to the local store.
    void ApplySyncedUsers(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries);
    const std::shared_ptr<MeshSyncController>& GetMeshSyncController() const;

    // Adds an active local user (an empty first or last name becomes the unique name).
    kesto::ErrorCode AddUser(const std::string& uniqueName, const std::string& password, kesto::UserType type,
                             const std::string& firstName = "", const std::string& lastName = "");

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<ILoginService> loginService_;
    // The rooms behind this door, each built on the ones above it; the login
    // paths hold the directory worker, whose results use the rooms above them.
    std::unique_ptr<UserStores> stores_;
    std::unique_ptr<LoginSessions> sessions_;
    std::unique_ptr<LoginAttempts> attempts_;
    std::unique_ptr<LoginPaths> logins_;
    std::unique_ptr<UserAdministration> administration_;
    std::unique_ptr<UserSite> site_;
    std::unique_ptr<DeviceTokens> deviceTokens_;
    std::shared_ptr<kesto::IJsonFile> webLoginCounts_;
    std::uint64_t modeChanges_ = 0;
};

}  // namespace korvan::user
