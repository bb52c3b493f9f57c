/*
 * Builds the parts that handle users on an instrument, namely stores, sessions, login attempts,
 * login paths, administration and site, and offers them behind one class. Most calls go straight
 * to the part that owns the matter. What is worked out here spans several parts: the wiring in the
 * constructor, the change of the user management mode, and the device cookies and kept counts of
 * web logins. A changed record leads from the stores to the sessions, which end logins that no
 * longer hold, and a local change also leads to the site.
 */
#include "korvan-logic/user/UserManager.h"

#include <chrono>
#include <utility>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/DeviceTokens.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/MemoryJsonFile.h"
#include "korvan-logic/user/PasswordRules.h"
#include "korvan-logic/user/token/TokenUserStore.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/token/UserToken.h"
#include "user/LoginAttempts.h"
#include "user/LoginPaths.h"
#include "user/LoginSessions.h"
#include "user/UserAdministration.h"
#include "user/UserSite.h"
#include "user/UserStores.h"

namespace korvan::user {

// Nearly all of the collaborators may be null: without a configuration its defaults apply, without
// a user list the users live in memory, and without a writer the warning below goes to the log
// alone. The parts are made in the order in which they need each other, since each takes
// references to earlier ones. Members are initialized in the order of their declaration, so both
// signals have to be declared before mainloop_, which moves the pointer away.
UserManager::UserManager(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::IJsonFile> localUserList,
                         std::shared_ptr<kesto::IJsonFile> commonPasswords,
                         std::shared_ptr<report::IAudittrailWriter> writer, LoginChangeHook loginChanged,
                         std::shared_ptr<SettingsRepository> settings,
                         std::shared_ptr<settings::configuration::UserManager> configuration,
                         std::shared_ptr<kesto::IMainloop> mainloop) :
    LoginSignal(mainloop),
    LogoutSignal(mainloop),
    mainloop_(std::move(mainloop)),
    writer_(std::move(writer))
{
    if (!configuration) {
        configuration = std::make_shared<settings::configuration::UserManager>();
    }
    const bool permissionCheckDisabled = configuration->GetDisableApiEndpointPermissionCheck();
    SetPasswordPatterns(configuration->GetEasyPasswordValidationRegexPattern(),
                        configuration->GetMediumPasswordValidationRegexPattern(),
                        configuration->GetSecurePasswordValidationRegexPattern());
    if (commonPasswords) {
        LoadCommonPasswords(commonPasswords->GetJson());
    } else {
        SetCommonPasswords({});
    }
    // Written to the audit trail as well as to the log, so that the weakened setting shows in the
    // instrument's records and not just to those who read the log.
    if (permissionCheckDisabled) {
        LOG(WARNING) << "Permission checks of the web interface are disabled while the instrument is userless";
        if (writer_) {
            writer_->Write(report::IAudittrailWriter::kCategoryWarning,
                           "Permission checks of the web interface are disabled in userless mode");
        }
    }
    // The stores exist before the site does, so a change reported while the constructor still runs
    // finds site_ empty and is passed over.
    stores_ = std::make_unique<UserStores>(
        std::move(locator), localUserList ? std::move(localUserList) : std::make_shared<MemoryJsonFile>(),
        std::move(settings), configuration, [this] {
            if (site_) {
                site_->OnLocalChange();
            }
        });
    // Both callbacks reach logins_, which is made further down because it needs the sessions
    // itself. They do not test the pointer, so no session may end or lapse before the constructor
    // has made logins_.
    sessions_ = std::make_unique<LoginSessions>(
        mainloop_, *stores_, std::chrono::minutes(configuration->GetSessionIdleTimeoutMinutes()),
        permissionCheckDisabled, [this](SessionId session) { logins_->LogOut(session); },
        [this](const std::string& uniqueName, LoginRoad road, LoginLapse lapse) {
            logins_->WriteLapse(uniqueName, road, lapse);
        });
    // Every change of a record, made here or received, passes here: the
    // logins it no longer stands by end at once.
    stores_->SetRecordsChanged([this] { sessions_->EndLapsedLogins(); });
    attempts_ = std::make_unique<LoginAttempts>(*stores_, configuration->GetMaxFailedLoginAttempts());
    logins_ = std::make_unique<LoginPaths>(mainloop_, *stores_, *sessions_, *attempts_, UserAudit(writer_),
                                           LoginPaths::Signals{LoginSignal, LogoutSignal, std::move(loginChanged)});
    administration_ =
        std::make_unique<UserAdministration>(*stores_, *sessions_, *attempts_, UserAudit(writer_),
                                             configuration->GetAllowServiceEngineerTokenCreationForUserAdmin(),
                                             kesto::HexStringToBinary(configuration->GetServicePrivateKey()));
    // The site cannot change the mode by itself, since that touches sessions, attempts and stores
    // too, so it asks for it through this callback. SetUserManagementMode then calls back into the
    // site, so UserSite has to bear being entered again while it waits for the callback to return.
    site_ = std::make_unique<UserSite>(*stores_, *sessions_, UserAudit(writer_),
                                       [this](UserManagementMode mode, bool resetUserGroup, bool newSiteId) {
                                           SetUserManagementMode(mode, resetUserGroup, newSiteId);
                                       });
    // A fresh random key for each UserManager, in force until SetDeviceTokenKey puts another one
    // in its place.
    deviceTokens_ = std::make_unique<DeviceTokens>(DeviceTokens::RandomKey());
}

// Makes a manager that works without files, settings, audit trail or mesh. The delegated
// constructor has finished when the body runs, so the parts are there for both calls. The mode is
// set without a reset and without a new site ID.
UserManager::UserManager(std::shared_ptr<kesto::IMainloop> mainloop, LoginChangeHook loginChanged) :
    UserManager(nullptr, nullptr, nullptr, nullptr, std::move(loginChanged), nullptr, nullptr, std::move(mainloop))
{
    Initialize(nullptr);
    SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
}

// Defined here because a unique_ptr needs the complete type of what it destroys, and the parts'
// headers are included in this file.
UserManager::~UserManager() = default;

void UserManager::Initialize(std::shared_ptr<kesto::mesh::IMeshService> meshService)
{
    site_->Initialize(std::move(meshService));
}

// The service is held in three places: here for mode changes, in the login paths and in the site.
// Replacing it has to go through this method, or the three would work with different services.
void UserManager::SetLoginService(std::shared_ptr<ILoginService> loginService)
{
    loginService_ = loginService;
    logins_->SetLoginService(loginService);
    site_->SetLoginService(std::move(loginService));
}

// A mode change touches every room: it ends every login and session, rebuilds
// the stores and gives the mesh the site's identity again.
void UserManager::SetUserManagementMode(UserManagementMode mode, bool resetUserGroup, bool newSiteId)
{
    if (resetUserGroup && mode != UserManagementMode::kUserless) {
        // A settings change of the caller's, made while the caller's login
        // still holds approval on: ended first, the logins would let the
        // switch-off past the approval. Userless mode keeps both off by
        // itself and has nobody to decide a change, and one waiting there
        // would withhold every START: the site that ends it switches them off.
        site_->DisableSiteSynchronization();
    }
    // Done while the old sessions and stores are still in place, so that the logouts take the
    // normal path with the users they belong to.
    if (loginService_ && loginService_->IsLoggedIn()) {
        LogOutAllSessions();
    }
    // A session that is still logged in at the login service is signed off there before Clear
    // drops it; otherwise the service would go on holding the ID of a session that is gone.
    for (const auto id : sessions_->GetSessionIds()) {
        const auto found = sessions_->GetLoginSession(id);
        if (loginService_ && found && found->IsLoggedIn() && loginService_->GetSessionId() == id) {
            loginService_->RegisterLogoutWithSessionId(id);
        }
    }
    sessions_->Clear();
    // On the first call there may be no stores yet, and the old mode is read from the local one.
    if (!stores_->Local()) {
        stores_->Build();
    }
    const auto oldMode = stores_->Local()->GetUserManagementMode();
    // Setting the same mode again is no setting change and writes no such entry, but the rest of
    // the method still runs: enabled to enabled with a reset empties the lists all the same.
    if (mode != oldMode) {
        if (writer_) {
            writer_->WriteSettingChange("User group reseted", "Old value: ${old_value}; New value: ${new_value}",
                                        UserManagementModeToString(oldMode), UserManagementModeToString(mode));
        }
        stores_->Local()->SetUserManagementMode(mode);
    }
    // Counts calls and not differences, so a call that keeps the mode raises it too.
    ++modeChanges_;
    // Sent on each mode change, even if nobody was logged in, so a listener must not take it as
    // proof that a login has ended.
    LogoutSignal.Emit(0);
    stores_->ClearLookUpOrder();
    attempts_->Clear();
    if (resetUserGroup) {
        // The old site's users live on in the mesh store and in what was heard
        // from its members; left there they would come back into the new list.
        site_->ForgetSite();
        stores_->Local()->ClearAllUsers();
        stores_->Token()->ClearAllUsers();
        // The local and token stores are there once the stores are built; the directory store
        // exists just while a directory is in use.
        if (stores_->Directory()) {
            stores_->Directory()->ClearAllUsers();
        }
    }
    // The directory store comes back with the directory setting, applied by the caller.
    stores_->DropDirectory();
    switch (mode) {
    // The instrument leaves its site, so the site ID is emptied. Clear has removed all sessions
    // above, and the one added here, which has no user, gives callers a session to work on while
    // there are no logins.
    case UserManagementMode::kUserless:
        stores_->Build();
        stores_->UseLocalStores();
        stores_->Local()->SetSiteId("");
        sessions_->AddLoginSession(std::make_shared<LoginSession>());
        break;
    case UserManagementMode::kUserManagementEnabled:
        stores_->Build();
        stores_->UseLocalStores();
        // Without newSiteId the ID stays as it is, which lets an instrument change its mode or
        // empty its list and still belong to the same site.
        if (newSiteId) {
            stores_->Local()->GenerateSiteId();
        }
        break;
    default:
        LOG(ERROR) << "Invalid user management mode";
        break;
    }
    // The flag is true when the list was emptied but no new ID was made, outside userless mode.
    // For the enabled mode, reset without a new ID gives true, reset with a new ID gives false,
    // and no reset gives false.
    site_->OnModeChanged(resetUserGroup && !newSiteId && mode != UserManagementMode::kUserless);
}

UserManagementMode UserManager::GetUserManagementMode() const
{
    return stores_->GetMode();
}

// The user stores

bool UserManager::DoesUserExist(const std::string& uniqueName)
{
    return stores_->DoesUserExist(uniqueName);
}

std::shared_ptr<IUser> UserManager::GetUserFromStores(const std::string& uniqueName)
{
    return stores_->GetUser(uniqueName);
}

void UserManager::AppendUserStore(std::shared_ptr<IUserStore> store)
{
    stores_->Append(std::move(store));
}

// May be empty before the stores are first built, and a mode change builds them again, so fetch
// the pointer anew instead of keeping it across such a change.
const std::shared_ptr<LocalUserStore>& UserManager::GetLocalUserStore() const
{
    return stores_->Local();
}

const std::shared_ptr<TokenUserStore>& UserManager::GetTokenUserStore() const
{
    return stores_->Token();
}

const std::shared_ptr<ActiveDirectoryAccess>& UserManager::GetActiveDirectoryAccess() const
{
    return stores_->DirectoryAccess();
}

// Empty while no directory store is in use. A mode change drops it, and it stays away until the
// directory setting is applied again.
const std::shared_ptr<ActiveDirectoryUserStore>& UserManager::GetActiveDirectoryUserStore() const
{
    return stores_->Directory();
}

// Login sessions

std::shared_ptr<LoginSession> UserManager::GetLoginSession(SessionId session) const
{
    return sessions_->GetLoginSession(session);
}

// Goes to the sessions directly and not through the login paths; to end a user's login, use
// LogOut.
std::shared_ptr<LoginSession> UserManager::RemoveLoginSession(SessionId session)
{
    return sessions_->RemoveLoginSession(session);
}

bool UserManager::DoesLoginSessionExist(SessionId session) const
{
    return sessions_->DoesLoginSessionExist(session);
}

std::size_t UserManager::GetLoginSessionCount() const
{
    return sessions_->GetLoginSessionCount();
}

bool UserManager::IsLoggedIn(SessionId session) const
{
    return sessions_->IsLoggedIn(session);
}

bool UserManager::IsWebSession(SessionId session) const
{
    return sessions_->IsWebSession(session);
}

bool UserManager::IsInstrumentSession(SessionId session) const
{
    return sessions_->IsInstrumentSession(session);
}

LoginRoad UserManager::RoadOf(SessionId session) const
{
    return sessions_->RoadOf(session);
}

std::optional<std::string> UserManager::GetNonce(SessionId session)
{
    return sessions_->GetNonce(session);
}

std::optional<kesto::Binary> UserManager::GetSessionPublicKey(SessionId session)
{
    return sessions_->GetSessionPublicKey(session);
}

std::optional<std::string> UserManager::DecryptWithSessionKey(SessionId session, const std::string& base64)
{
    return sessions_->DecryptWithSessionKey(session, base64);
}

std::optional<std::string> UserManager::GetSessionToken(SessionId session) const
{
    return sessions_->GetSessionToken(session);
}

std::optional<SessionId> UserManager::ResolveSessionToken(const std::string& token)
{
    return sessions_->ResolveSessionToken(token);
}

// The idle limit was read from the configuration once, in the constructor.
void UserManager::ExpireIdleSessions()
{
    sessions_->ExpireIdleSessions();
}

// Session times run on this clock and not on Now(), so setting the wall clock does not move them.
// GetMonotonicNow reads the same clock, which means that replacing it also affects the times
// SetWebLoginCountsFile converts.
void UserManager::SetMonotonicClock(std::function<kesto::Duration()> clock)
{
    sessions_->SetMonotonicClock(std::move(clock));
}

bool UserManager::IsAnyUserLoggedIn() const
{
    return sessions_->IsAnyUserLoggedIn();
}

// The counterpart of GetLogoutAvailability: with a user logged in this gives 2 and the other 1,
// with nobody logged in it is the other way round. Keep the two in step.
int UserManager::GetLoginAvailability() const
{
    return IsAnyUserLoggedIn() ? 2 : 1;
}

int UserManager::GetLogoutAvailability() const
{
    return IsAnyUserLoggedIn() ? 1 : 2;
}

// Who holds a session and what the user may do

std::optional<kesto::UserName> UserManager::GetFullName(SessionId session)
{
    return sessions_->GetFullName(session);
}

std::optional<kesto::UserType> UserManager::GetUserType(SessionId session)
{
    return sessions_->GetUserType(session);
}

std::optional<std::string> UserManager::GetUniqueName(SessionId session)
{
    return sessions_->GetUniqueName(session);
}

std::optional<std::string> UserManager::GetCompanyTag(SessionId session)
{
    return sessions_->GetCompanyTag(session);
}

// Wraps the type in a set of one, so that both overloads share a single check.
bool UserManager::IsUserOfType(SessionId session, const kesto::UserType& type)
{
    return IsUserOfType(session, std::set<kesto::UserType>{type});
}

bool UserManager::IsUserOfType(SessionId session, const std::set<kesto::UserType>& types)
{
    return sessions_->IsUserOfType(session, types);
}

bool UserManager::IsLocalUser(SessionId session)
{
    return sessions_->IsLocalUser(session);
}

bool UserManager::IsTokenUser(SessionId session)
{
    return sessions_->IsTokenUser(session);
}

std::optional<AllowedModels> UserManager::GetAllowedModels(SessionId session)
{
    return sessions_->GetAllowedModels(session);
}

// Eight bits are enough for records read from JSON, since UserDeserializer refuses more than 255
// months.
std::pair<kesto::ErrorCode, std::optional<std::uint8_t>> UserManager::GetPasswordValidityMonths(SessionId session)
{
    return sessions_->GetPasswordValidityMonths(session);
}

std::pair<kesto::ErrorCode, std::optional<std::int64_t>> UserManager::GetTimeUntilPasswordExpiration(SessionId session)
{
    return sessions_->GetTimeUntilPasswordExpiration(session);
}

// Login paths

kesto::ErrorCode UserManager::OpenLoginSessionWithUsername(SessionId* session, const std::string& uniqueName)
{
    return logins_->OpenLoginSessionWithUsername(session, uniqueName);
}

kesto::ErrorCode UserManager::OpenLoginSession(SessionId* session, const std::string& uniqueName)
{
    return logins_->OpenLoginSession(session, uniqueName);
}

kesto::ErrorCode UserManager::OpenLoginSessionWithToken(SessionId* session, const kesto::Binary& token)
{
    return logins_->OpenLoginSessionWithToken(session, token);
}

// The weak pointer does not keep the requester alive, so whoever asks has to hold on to it for as
// long as the answer matters.
void UserManager::OpenLoginSessionWithUsernameAsync(const std::string& uniqueName, std::weak_ptr<void> requester,
                                                    OpenDone done)
{
    logins_->OpenLoginSessionWithUsernameAsync(uniqueName, std::move(requester), std::move(done));
}

void UserManager::LogInAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                             LogInDone done)
{
    logins_->LogInAsync(session, password, std::move(requester), std::move(done));
}

kesto::ErrorCode UserManager::OpenLoginSessionForUser(SessionId* session, const std::shared_ptr<IUser>& user,
                                                      bool openedOnInstrument)
{
    return logins_->OpenLoginSessionForUser(session, user, openedOnInstrument);
}

std::shared_ptr<ActiveDirectoryAccess> UserManager::DirectoryAccessFor(const std::string& uniqueName)
{
    return logins_->DirectoryAccessFor(uniqueName);
}

void UserManager::WithDirectoryAnswer(const std::string& uniqueName, std::shared_ptr<IUser> user,
                                      const std::function<void()>& work)
{
    logins_->WithDirectoryAnswer(uniqueName, std::move(user), work);
}

kesto::ErrorCode UserManager::LogIn(SessionId session, const std::string& password)
{
    return logins_->LogIn(session, password);
}

// The cookie field is looked up together with the session's own user name and the current time, so
// the session has to be open for that user first. An unknown session is passed over without a
// message.
void UserManager::SetWebPeer(SessionId session, const std::string& address, std::string_view cookieField)
{
    if (const auto found = sessions_->GetLoginSession(session)) {
        found->SetWebPeer(address, deviceTokens_->DeviceOf(cookieField, found->GetUniqueName(), Now()));
    }
}

void UserManager::SetOpeningNetwork(std::string network, std::string address)
{
    sessions_->SetOpeningNetwork(std::move(network), std::move(address));
}

kesto::Duration UserManager::GetMonotonicNow() const
{
    return sessions_->MonotonicNow();
}

// The cookie is made out to the session's user name. The userless session has no user to make it
// out to, so it gets none, like an unknown session.
std::optional<std::string> UserManager::IssueDeviceCookie(SessionId session) const
{
    const auto found = sessions_->GetLoginSession(session);
    if (!found || found->GetId() == UserlessSessionId) {
        return std::nullopt;
    }
    return deviceTokens_->IssueCookie(found->GetUniqueName(), Now());
}

// Replaces the random key from the constructor together with the object that holds it. Call it
// before the first cookie is issued, because cookies made earlier belong to the old key.
void UserManager::SetDeviceTokenKey(kesto::Binary key)
{
    deviceTokens_ = std::make_unique<DeviceTokens>(std::move(key));
}

// Keeps the counts of wrong web passwords across restarts: they are restored from the file once
// and then written back on each change. Null ends the keeping, while the counts themselves go on
// in memory.
void UserManager::SetWebLoginCountsFile(std::shared_ptr<kesto::IJsonFile> file)
{
    webLoginCounts_ = std::move(file);
    auto& limits = attempts_->Web();
    if (!webLoginCounts_) {
        // The hook set by an earlier call uses webLoginCounts_ without testing it, so it has to go
        // once the pointer is empty.
        limits.OnChange(nullptr);
        return;
    }
    // The counts' times outside the program are on the records' wall clock.
    const auto wall = [] { return WebLoginLimits::WallClock::time_point(std::chrono::seconds(Now())); };
    // Monotonic times mean nothing after a restart, so the file holds wall times, and both clocks'
    // present readings are passed along to convert between them. Restoring comes before the hook
    // is set, so that loading the counts does not write the file again.
    limits.Restore(webLoginCounts_->GetJson(), wall(), GetMonotonicNow());
    // Puts the whole saved state into the file's JSON and writes it at once. If writing fails, the
    // limits still hold in this run; they are just not there after the next start.
    limits.OnChange([this, wall] {
        webLoginCounts_->GetJson() = attempts_->Web().Saved(wall(), GetMonotonicNow());
        if (!webLoginCounts_->Write()) {
            LOG(ERROR) << "The counts of wrong web passwords could not be kept for the next start";
        }
    });
}

kesto::Duration UserManager::GetWebLoginWait(SessionId session) const
{
    return logins_->WebLoginWait(session);
}

kesto::ErrorCode UserManager::LogOut(SessionId session)
{
    return logins_->LogOut(session);
}

void UserManager::LogOutAllSessions()
{
    logins_->LogOutAllSessions();
}

bool UserManager::IsPasswordCorrect(SessionId session, const std::string& password)
{
    return logins_->IsPasswordCorrect(session, password);
}

bool UserManager::IsPasswordCorrect(const std::string& uniqueName, const std::string& password)
{
    return logins_->IsPasswordCorrect(uniqueName, password);
}

kesto::ErrorCode UserManager::VerifyPassword(SessionId session, const std::string& password)
{
    return logins_->VerifyPassword(session, password);
}

void UserManager::VerifyPasswordAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                                      VerifyDone done)
{
    logins_->VerifyPasswordAsync(session, password, std::move(requester), std::move(done));
}

kesto::ErrorCode UserManager::ChangePassword(SessionId session, const std::string& currentPassword,
                                             const std::string& newPassword)
{
    return logins_->ChangePassword(session, currentPassword, newPassword);
}

int UserManager::GetLoginState(SessionId session)
{
    return logins_->GetLoginState(session);
}

std::optional<unsigned int> UserManager::GetFailedLoginAttempts(SessionId session)
{
    return logins_->GetFailedLoginAttempts(session);
}

std::optional<unsigned int> UserManager::GetRemainingLoginAttempts(SessionId session)
{
    return logins_->GetRemainingLoginAttempts(session);
}

std::optional<std::string> UserManager::GetLastLoggedInUser() const
{
    return logins_->GetLastLoggedInUser();
}

bool UserManager::IsUserBlocked(const std::shared_ptr<IUser>& user)
{
    return attempts_->IsUserBlocked(user);
}

bool UserManager::IsUserBlocked(const std::string& uniqueName)
{
    return attempts_->IsUserBlocked(uniqueName);
}

// Besides the user, the session tells whether it was opened with a key. The two checks above know
// no session and cannot pass that on.
bool UserManager::IsSessionUserBlocked(SessionId session)
{
    return attempts_->IsUserBlocked(sessions_->SessionUser(session), sessions_->IsKeySession(session));
}

// User administration

kesto::ErrorCode UserManager::AddUser(const std::string& uniqueName, const std::string& password, kesto::UserType type,
                                      const std::string& firstName, const std::string& lastName)
{
    return administration_->AddUser(uniqueName, password, type, firstName, lastName);
}

kesto::ErrorCode UserManager::AddNewUserToLocalUserList(SessionId session, const std::string& uniqueName,
                                                        const std::string& firstName, const std::string& lastName,
                                                        const kesto::UserType& type, const kesto::UserStatus& status,
                                                        const std::string& password, AllowedModels allowedModels,
                                                        std::optional<unsigned int> validityMonths,
                                                        const std::map<std::string, std::string>& properties)
{
    return administration_->AddNewUserToLocalUserList(session, uniqueName, firstName, lastName, type, status, password,
                                                      allowedModels, validityMonths, properties);
}

kesto::ErrorCode UserManager::ModifyLocalUser(SessionId session, const std::string& uniqueName,
                                              const std::string& firstName, const std::string& lastName,
                                              kesto::UserType type, kesto::UserStatus status,
                                              AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                                              std::map<std::string, std::string> properties,
                                              std::optional<std::string> newPassword)
{
    return administration_->ModifyLocalUser(session, uniqueName, firstName, lastName, type, status, allowedModels,
                                            validityMonths, std::move(properties), std::move(newPassword));
}

std::pair<kesto::ErrorCode, std::vector<std::shared_ptr<IUser>>> UserManager::GetAllUsersFromLocalList(
    SessionId session)
{
    return administration_->GetAllUsersFromLocalList(session);
}

std::shared_ptr<IUser> UserManager::GetUserWithUniqueName(SessionId session, const std::string& uniqueName)
{
    return administration_->GetUserWithUniqueName(session, uniqueName);
}

kesto::ErrorCode UserManager::SetPassword(SessionId session, const std::string& uniqueName,
                                          const std::string& newPassword)
{
    return administration_->SetPassword(session, uniqueName, newPassword);
}

std::vector<std::string> UserManager::GetBlockedUsers(SessionId session)
{
    return administration_->GetBlockedUsers(session);
}

kesto::ErrorCode UserManager::BlockUser(SessionId session, const std::string& uniqueName)
{
    return administration_->BlockUser(session, uniqueName);
}

kesto::ErrorCode UserManager::UnblockUser(SessionId session, const std::string& uniqueName)
{
    return administration_->UnblockUser(session, uniqueName);
}

// The validity is limited to 255 months by its type, so a larger number has to be refused before
// the call, or it wraps: 256 would arrive as 0.
std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> UserManager::CreateNewToken(
    SessionId session, const std::string& uniqueName, const std::string& firstName, const std::string& lastName,
    const kesto::UserType& type, AllowedModels allowedModels, std::uint8_t validityMonths,
    kesto::DateTime trainingExpiration, const std::string& password)
{
    return administration_->CreateNewToken(session, uniqueName, firstName, lastName, type, allowedModels,
                                           validityMonths, trainingExpiration, password);
}

std::pair<kesto::ErrorCode, std::vector<unsigned char>> UserManager::GetTokenData(SessionId session,
                                                                                  const std::string& uniqueName)
{
    return administration_->GetTokenData(session, uniqueName);
}

// Names no user besides the session, unlike the overload above, which asks for a given user's
// token.
std::pair<kesto::ErrorCode, std::vector<unsigned char>> UserManager::GetTokenData(SessionId session)
{
    return administration_->GetTokenData(session);
}

// Answers from the setting handed to the administration in the constructor.
bool UserManager::IsServiceEngineerTokenCreationAllowed() const
{
    return administration_->IsServiceEngineerTokenCreationAllowed();
}

// The site and the mesh

std::string UserManager::GetSiteId()
{
    return site_->GetSiteId();
}

std::shared_ptr<kesto::mesh::IMeshService> UserManager::GetMeshService() const
{
    return site_->GetMeshService();
}

void UserManager::UpdateMeshSynchronizationSettings()
{
    site_->UpdateMeshSynchronizationSettings();
}

// A mode change leaves the instrument without its directory store, so the directory setting has to
// be applied again afterwards.
void UserManager::UpdateActiveDirectorySettings()
{
    site_->UpdateActiveDirectorySettings();
}

bool UserManager::IsMeshSynchronizationEnabled() const
{
    return site_->IsMeshSynchronizationEnabled();
}

bool UserManager::IsActiveDirectoryEnabled() const
{
    return site_->IsActiveDirectoryEnabled();
}

int UserManager::GetMeshUpdateCount() const
{
    return site_->GetMeshUpdateCount();
}

int UserManager::GetActiveDirectoryUpdateCount() const
{
    return site_->GetActiveDirectoryUpdateCount();
}

kesto::ErrorCode UserManager::JoinExistingSiteWithLocalUserList(SessionId session,
                                                                std::shared_ptr<kesto::IJsonFile> userList)
{
    return site_->JoinExistingSiteWithLocalUserList(session, std::move(userList));
}

kesto::ErrorCode UserManager::RestoreLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList)
{
    return site_->RestoreLocalUserList(session, std::move(userList));
}

// Gives an empty text as long as there are no counts of a restore to tell of.
std::string UserManager::GetLastRestoreText() const
{
    const auto counts = site_->GetLastRestoreCounts();
    return counts ? LocalUserList::RestoreCountsText(*counts) : std::string();
}

// A mode change the site starts comes back through the callback set in the constructor, so the
// logins are ended and the stores rebuilt here as with a direct call.
void UserManager::InitializeUserlessMode()
{
    site_->InitializeUserlessMode();
}

kesto::ErrorCode UserManager::InitializeNewSite(const std::vector<SiteUserData>& users)
{
    return site_->InitializeNewSite(users);
}

// SetUserManagementMode calls the same method of the site before it ends the logins, when a reset
// leads to a mode other than userless.
void UserManager::DisableSiteSynchronization()
{
    site_->DisableSiteSynchronization();
}

// Records changed by these entries pass the hook set in the constructor, so a login can end before
// this call returns.
void UserManager::ApplySyncedUsers(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries)
{
    site_->ApplySyncedUsers(entries);
}

const std::shared_ptr<MeshSyncController>& UserManager::GetMeshSyncController() const
{
    return site_->GetMeshSyncController();
}

}  // namespace korvan::user
