#include "korvan-logic/user/UserManager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <sodium.h>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/DateTime.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "kesto-utils/ad/ActiveDirectoryAdapter.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/MemoryJsonFile.h"
#include "korvan-logic/user/MeshSyncController.h"
#include "korvan-logic/user/UserDeserializer.h"
#include "korvan-logic/user/token/UserToken.h"
#include "korvan-logic/user/PasswordRules.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/token/TokenUserStore.h"
#include "user/DirectoryWorker.h"

namespace korvan::user {
namespace {

constexpr int kCategoryUser = 4;
constexpr auto kIdleCheckInterval = std::chrono::seconds(60);

std::shared_ptr<settings::configuration::UserManager> DefaultConfiguration()
{
    return std::make_shared<settings::configuration::UserManager>();
}

}  // namespace

UserManager::UserManager(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::IJsonFile> localUserList,
                         std::shared_ptr<kesto::IJsonFile> commonPasswords,
                         std::shared_ptr<report::IAudittrailWriter> writer,
                         std::shared_ptr<core::GlobalStatus> globalStatus, std::shared_ptr<SettingsRepository> settings,
                         std::shared_ptr<settings::configuration::UserManager> configuration,
                         std::shared_ptr<kesto::IMainloop> mainloop) :
    LoginSignal(mainloop),
    LogoutSignal(mainloop),
    mainloop_(std::move(mainloop)),
    locator_(std::move(locator)),
    localUserList_(localUserList ? std::move(localUserList) : std::make_shared<MemoryJsonFile>()),
    globalStatus_(std::move(globalStatus)),
    settings_(std::move(settings)),
    configuration_(configuration ? std::move(configuration) : DefaultConfiguration()),
    writer_(std::move(writer)),
    sessionIdleTimeout_(std::chrono::minutes(kDefaultSessionIdleTimeoutMinutes))
{
    tokenCreationAllowed_ = configuration_->GetAllowServiceEngineerTokenCreationForUserAdmin();
    servicePrivateKey_ = kesto::HexStringToBinary(configuration_->GetServicePrivateKey());
    permissionCheckDisabled_ = configuration_->GetDisableApiEndpointPermissionCheck();
    maxFailedLoginAttempts_ = configuration_->GetMaxFailedLoginAttempts();
    sessionIdleTimeout_ = std::chrono::minutes(configuration_->GetSessionIdleTimeoutMinutes());
    SetPasswordPatterns(configuration_->GetEasyPasswordValidationRegexPattern(),
                        configuration_->GetMediumPasswordValidationRegexPattern(),
                        configuration_->GetSecurePasswordValidationRegexPattern());
    if (commonPasswords) {
        LoadCommonPasswords(commonPasswords->GetJson());
    } else {
        SetCommonPasswords({});
    }
    if (permissionCheckDisabled_) {
        LOG(WARNING) << "Permission checks of the web interface are disabled while the instrument is userless";
        if (writer_) {
            writer_->Write(report::IAudittrailWriter::kCategoryWarning,
                           "Permission checks of the web interface are disabled in userless mode");
        }
    }
    kesto::PublicActiveDirectory directory(false, "", 0, "", false, "", "", "", "", "", "");
    kesto::SecretActiveDirectory secret;
    if (settings_) {
        if (const auto* value =
                settings_->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory")) {
            directory = value->GetValidatedValue();
        }
        if (const auto* value =
                settings_->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory")) {
            secret = value->GetValidatedValue();
        }
    }
    directoryAccess_ = std::make_shared<ActiveDirectoryAccess>(std::make_shared<kesto::ActiveDirectoryAdapter>(),
                                                               locator_, directory, secret);
    if (mainloop_) {
        idleTimer_ = mainloop_->CreateTimerTask(
            [this] {
                ExpireIdleSessions();
                return true;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kIdleCheckInterval));
    }
}

UserManager::UserManager(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<core::GlobalStatus> globalStatus) :
    UserManager(nullptr, nullptr, nullptr, nullptr, std::move(globalStatus), nullptr, nullptr, std::move(mainloop))
{
    Initialize(nullptr);
    SetUserManagementMode(UserManagementMode::kUserManagementEnabled, false, false);
}

UserManager::~UserManager() = default;

void UserManager::Audit(const std::string& message)
{
    if (writer_) {
        writer_->Write(kCategoryUser, message);
    }
}

void UserManager::AuditCode(kesto::ErrorCode code)
{
    if (writer_) {
        writer_->WriteCode(code);
    }
}

kesto::Duration UserManager::MonotonicNow() const
{
    if (monotonicClock_) {
        return monotonicClock_();
    }
    return std::chrono::duration_cast<kesto::Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void UserManager::SetMonotonicClock(std::function<kesto::Duration()> clock)
{
    monotonicClock_ = std::move(clock);
}

std::string UserManager::NewToken()
{
    kesto::Binary bytes(16);
    randombytes_buf(bytes.data(), bytes.size());
    return kesto::BinaryToHexString(bytes);
}

void UserManager::BuildStores()
{
    localStore_ = std::make_shared<LocalUserStore>(localUserList_, settings_,
                                                   sigc::mem_fun(*this, &UserManager::OnLocalChange));
    tokenStore_ = std::make_shared<TokenUserStore>(configuration_, settings_,
                                                   sigc::mem_fun(*this, &UserManager::OnLocalChange));
}

void UserManager::OnLocalChange()
{
    if (meshSync_) {
        meshSync_->UpdateMeshData();
    }
}

void UserManager::Initialize(std::shared_ptr<kesto::mesh::IMeshService> meshService)
{
    meshService_ = std::move(meshService);
    meshSync_ = std::make_shared<MeshSyncController>(meshService_, sigc::mem_fun(*this, &UserManager::ApplySyncedUsers));
    BuildStores();
    SetUserManagementMode(localStore_->GetUserManagementMode(), false, false);
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
}

void UserManager::SetLoginService(std::shared_ptr<ILoginService> loginService)
{
    loginService_ = std::move(loginService);
}

void UserManager::UpdateMeshSynchronizationSettings()
{
    ++meshUpdates_;
    if (!settings_) {
        return;
    }
    const auto* value =
        settings_->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
    if (value != nullptr) {
        meshSynchronization_ = value->GetValidatedValue().Enable;
        LOG(INFO) << "User synchronization over the mesh: " << (meshSynchronization_ ? "on" : "off");
    }
    if (!meshSync_) {
        return;
    }
    if (!meshSynchronization_ || GetUserManagementMode() == UserManagementMode::kUserless) {
        meshSync_->Disable();
        return;
    }
    if (meshService_) {
        meshService_->SetSiteId(GetSiteId());
        meshService_->SetSiteSecret(localStore_ ? localStore_->GetSiteSecret() : std::string());
    }
    meshSync_->Enable();
    meshSync_->UpdateMeshData();
}

void UserManager::UpdateActiveDirectorySettings()
{
    ++activeDirectoryUpdates_;
    if (!settings_) {
        return;
    }
    const auto* value = settings_->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory");
    if (value == nullptr) {
        return;
    }
    const auto directory = value->GetValidatedValue();
    activeDirectory_ = directory.Enable;
    LOG(INFO) << "Active Directory login: " << (activeDirectory_ ? "on" : "off");
    if (directory.Enable && GetUserManagementMode() != UserManagementMode::kUserless) {
        kesto::SecretActiveDirectory secret;
        if (const auto* hidden =
                settings_->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory")) {
            secret = hidden->GetValidatedValue();
        }
        if (!directoryStore_) {
            directoryStore_ = std::make_shared<ActiveDirectoryUserStore>(directoryAccess_);
            lookUpOrder_.push_back(directoryStore_);
            // From now on operators come from the directory.
            if (localStore_) {
                localStore_->ArchiveAllOperators();
            }
        }
        directoryAccess_->SetSettings(directory);
        directoryAccess_->SetSecretSettings(secret);
        return;
    }
    if (directoryStore_) {
        lookUpOrder_.erase(std::remove(lookUpOrder_.begin(), lookUpOrder_.end(),
                                       std::static_pointer_cast<IUserStore>(directoryStore_)),
                           lookUpOrder_.end());
        directoryStore_.reset();
    }
}

void UserManager::SetUserManagementMode(UserManagementMode mode, bool resetUserGroup, bool newSiteId)
{
    if (loginService_ && loginService_->IsLoggedIn()) {
        LogOutAllSessions();
    }
    for (const auto& entry : sessions_) {
        if (loginService_ && entry.session->IsLoggedIn() && loginService_->GetSessionId() == entry.session->GetId()) {
            loginService_->RegisterLogoutWithSessionId(entry.session->GetId());
        }
    }
    sessions_.clear();
    if (!localStore_) {
        BuildStores();
    }
    const auto oldMode = localStore_->GetUserManagementMode();
    if (mode != oldMode) {
        if (writer_) {
            writer_->WriteSettingChange("User group reseted", "Old value: ${old_value}; New value: ${new_value}",
                                        UserManagementModeToString(oldMode), UserManagementModeToString(mode));
        }
        localStore_->SetUserManagementMode(mode);
    }
    LogoutSignal.Emit(0);
    lookUpOrder_.clear();
    otherFailedLogins_.clear();
    otherBlocked_.clear();
    if (resetUserGroup) {
        DisableSiteSynchronization();
        localStore_->ClearAllUsers();
        tokenStore_->ClearAllUsers();
        if (directoryStore_) {
            directoryStore_->ClearAllUsers();
        }
    }
    // The directory store comes back with the directory setting, applied by the caller.
    directoryStore_.reset();
    switch (mode) {
    case UserManagementMode::kUserless:
        BuildStores();
        lookUpOrder_ = {tokenStore_, localStore_};
        localStore_->SetSiteId("");
        AddLoginSession(std::make_shared<LoginSession>());
        break;
    case UserManagementMode::kUserManagementEnabled:
        BuildStores();
        lookUpOrder_ = {tokenStore_, localStore_};
        if (newSiteId) {
            localStore_->GenerateSiteId();
        }
        break;
    default:
        LOG(ERROR) << "Invalid user management mode";
        break;
    }
    if (meshService_) {
        meshService_->SetSiteId(localStore_->GetSiteId());
        meshService_->SetSiteSecret(localStore_->GetSiteSecret());
    }
    if (meshSync_) {
        meshSync_->SetMeshDataGetter([store = std::weak_ptr<LocalUserStore>(localStore_)] {
            const auto held = store.lock();
            return held ? held->GetMeshEntries() : MeshSyncController::Entries{};
        });
    }
}

UserManagementMode UserManager::GetUserManagementMode() const
{
    return localStore_ ? localStore_->GetUserManagementMode() : UserManagementMode::kUserless;
}

void UserManager::AppendUserStore(std::shared_ptr<IUserStore> store)
{
    lookUpOrder_.push_back(std::move(store));
}

kesto::ErrorCode UserManager::AddUser(const std::string& uniqueName, const std::string& password,
                                      kesto::UserType type, const std::string& firstName,
                                      const std::string& lastName)
{
    return localStore_->AddUser(uniqueName, firstName.empty() ? uniqueName : firstName,
                                lastName.empty() ? uniqueName : lastName, type, kesto::UserStatus::kActive, password,
                                0, std::nullopt, {});
}

// Sessions

UserManager::SessionEntry* UserManager::FindEntry(SessionId session)
{
    for (auto& entry : sessions_) {
        if (entry.session->GetId() == session) {
            return &entry;
        }
    }
    return nullptr;
}

const UserManager::SessionEntry* UserManager::FindEntry(SessionId session) const
{
    for (const auto& entry : sessions_) {
        if (entry.session->GetId() == session) {
            return &entry;
        }
    }
    return nullptr;
}

std::shared_ptr<LoginSession> UserManager::GetLoginSession(SessionId session) const
{
    const auto* entry = FindEntry(session);
    return entry ? entry->session : nullptr;
}

void UserManager::AddLoginSession(const std::shared_ptr<LoginSession>& session)
{
    // A browser's open by name proves nobody: it never ends another pending
    // session of that name, which may be the user's own about to log in.
    if (session->IsOpenedOnInstrument()) {
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [&](const SessionEntry& entry) {
                                           return entry.session->GetUniqueName() == session->GetUniqueName();
                                       }),
                        sessions_.end());
    }
    // Opening a session in a browser needs no password: web sessions nobody
    // logged in with are capped, the one idle longest making room for the new one.
    std::size_t waiting = 0;
    auto oldest = sessions_.end();
    for (auto entry = sessions_.begin(); entry != sessions_.end(); ++entry) {
        if (entry->session->IsLoggedIn() || entry->session->IsOpenedOnInstrument() ||
            entry->session->GetId() == UserlessSessionId) {
            continue;
        }
        ++waiting;
        if (oldest == sessions_.end() || entry->lastActivity < oldest->lastActivity) {
            oldest = entry;
        }
    }
    if (waiting >= kMaxSessionsNotLoggedIn && oldest != sessions_.end()) {
        LOG(INFO) << "Too many login sessions without a login: the one idle longest is dropped";
        sessions_.erase(oldest);
    }
    sessions_.push_back({session, NewToken(), MonotonicNow()});
}

std::shared_ptr<LoginSession> UserManager::RemoveLoginSession(SessionId session)
{
    auto* entry = FindEntry(session);
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->session->IsLoggedIn()) {
        LogOut(session);
        entry = FindEntry(session);
    }
    auto removed = entry->session;
    sessions_.erase(sessions_.begin() + (entry - sessions_.data()));
    return removed;
}

bool UserManager::DoesLoginSessionExist(SessionId session) const
{
    if (FindEntry(session) != nullptr) {
        return true;
    }
    LOG(INFO) << "Login session " << session << " does not exist";
    return false;
}

bool UserManager::IsLoggedIn(SessionId session) const
{
    const auto found = GetLoginSession(session);
    return found && found->IsLoggedIn();
}

bool UserManager::IsWebSession(SessionId session) const
{
    const auto found = GetLoginSession(session);
    return found && !found->IsOpenedOnInstrument();
}

bool UserManager::IsInstrumentSession(SessionId session) const
{
    const auto found = GetLoginSession(session);
    return found && found->IsOpenedOnInstrument();
}

std::optional<std::string> UserManager::GetNonce(SessionId session)
{
    const auto found = GetLoginSession(session);
    return found ? found->CreateNonce() : std::nullopt;
}

std::optional<kesto::Binary> UserManager::GetSessionPublicKey(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    return found->GetPublicKey();
}

std::optional<std::string> UserManager::DecryptWithSessionKey(SessionId session, const std::string& base64)
{
    const auto found = GetLoginSession(session);
    return found ? found->Decrypt(base64) : std::nullopt;
}

std::optional<std::string> UserManager::GetSessionToken(SessionId session) const
{
    const auto* entry = FindEntry(session);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->token;
}

std::optional<SessionId> UserManager::ResolveSessionToken(const std::string& token)
{
    ExpireIdleSessions();
    if (token.size() != 32) {
        return std::nullopt;
    }
    for (auto& entry : sessions_) {
        if (sodium_memcmp(entry.token.data(), token.data(), token.size()) == 0) {
            entry.lastActivity = MonotonicNow();
            return entry.session->GetId();
        }
    }
    return std::nullopt;
}

void UserManager::ExpireIdleSessions()
{
    const auto now = MonotonicNow();
    std::vector<SessionId> idle;
    for (const auto& entry : sessions_) {
        const auto& session = entry.session;
        // The userless session stands for every browser, and a login at the
        // instrument ends with the instrument's own inactivity handling.
        if (session->GetId() == UserlessSessionId || (session->IsOpenedOnInstrument() && session->IsLoggedIn())) {
            continue;
        }
        if (now - entry.lastActivity > sessionIdleTimeout_) {
            idle.push_back(session->GetId());
        }
    }
    for (const auto id : idle) {
        LOG(INFO) << "Login session expired after inactivity";
        RemoveLoginSession(id);
    }
}

// Opening sessions

kesto::ErrorCode UserManager::OpenLoginSessionForUser(SessionId* session, const std::shared_ptr<IUser>& user,
                                                      bool openedOnInstrument)
{
    if (session == nullptr || !user) {
        return kInvalidSession;
    }
    if (user->GetUserStatus() == kesto::UserStatus::kBlocked) {
        return kUserBlocked;
    }
    if (user->GetUserStatus() == kesto::UserStatus::kArchived) {
        return kUserArchived;
    }
    const std::string name = user->GetUniqueName();
    for (const auto& entry : sessions_) {
        if (entry.session->GetUniqueName() == name && entry.session->IsLoggedIn()) {
            LOG(WARNING) << "User is already logged in";
            return kAlreadyLoggedIn;
        }
    }
    const auto opened = std::make_shared<LoginSession>(name, openedOnInstrument);
    AddLoginSession(opened);
    *session = opened->GetId();
    // Nobody has proved who they are yet: the row names the user asked for.
    if (writer_) {
        writer_->WriteWithParameter(kCategoryUser, "Opening new login session for user", name);
    }
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::OpenLoginSessionWithUsername(SessionId* session, const std::string& uniqueName)
{
    const auto user = GetUserFromStores(uniqueName);
    if (!user) {
        return kUserNotFound;
    }
    if (user->GetUserType() != kesto::UserType::kOperator) {
        return kAdministratorInBrowserOnly;
    }
    if (directoryStore_ && StoreOf(uniqueName) == directoryStore_) {
        directoryStore_->KeepUser(user);
    }
    return OpenLoginSessionForUser(session, user, true);
}

void UserManager::OpenLoginSessionWithUsernameAsync(const std::string& uniqueName, std::weak_ptr<void> requester,
                                                    OpenDone done)
{
    if (!directoryStore_ || !mainloop_ || IsKnownWithoutDirectory(uniqueName)) {
        SessionId session = 0;
        const auto code = OpenLoginSessionWithUsername(&session, uniqueName);
        done(code, session);
        return;
    }
    // The look-up may wait seconds on the server: it runs on the worker over an
    // access of its own, and the session is opened back on the main loop.
    auto access = directoryAccess_->Detached();
    const bool posted = Worker().Post(
        [this, access = std::move(access), uniqueName, requester, done]() -> DirectoryWorker::Continuation {
            std::shared_ptr<IUser> user = access->GetUserWithUniqueName(uniqueName);
            return [this, user = std::move(user), requester, done] { FinishDirectoryOpen(user, requester, done); };
        });
    if (!posted) {
        done(kUserNotFound, 0);
    }
}

void UserManager::FinishDirectoryOpen(const std::shared_ptr<IUser>& user, const std::weak_ptr<void>& requester,
                                      const OpenDone& done)
{
    if (requester.expired()) {
        return;  // nobody waits for this session any more
    }
    // The directory may have been switched off while it answered.
    if (!user || !directoryStore_) {
        done(kUserNotFound, 0);
        return;
    }
    if (user->GetUserType() != kesto::UserType::kOperator) {
        done(kAdministratorInBrowserOnly, 0);
        return;
    }
    directoryStore_->KeepUser(user);
    SessionId session = 0;
    const auto code = OpenLoginSessionForUser(&session, user, true);
    done(code, session);
}

std::shared_ptr<ActiveDirectoryAccess> UserManager::DirectoryAccessFor(const std::string& uniqueName)
{
    if (uniqueName.empty() || !directoryStore_ || IsKnownWithoutDirectory(uniqueName)) {
        return nullptr;
    }
    return directoryAccess_->Detached();
}

void UserManager::WithDirectoryAnswer(const std::string& uniqueName, std::shared_ptr<IUser> user,
                                      const std::function<void()>& work)
{
    const auto store = directoryStore_;
    if (!store) {
        work();  // switched off meanwhile: nobody asks the directory now
        return;
    }
    struct Clear {
        const std::shared_ptr<ActiveDirectoryUserStore>& store;
        ~Clear() { store->ClearAnswer(); }
    } clear{store};
    store->SetAnswer(uniqueName, std::move(user));
    work();
}

kesto::ErrorCode UserManager::OpenLoginSession(SessionId* session, const std::string& uniqueName)
{
    const auto user = GetUserFromStores(uniqueName);
    if (!user) {
        return kUserNotFound;
    }
    if (user->GetUserType() == kesto::UserType::kOperator) {
        return kOperatorOnInstrumentOnly;
    }
    return OpenLoginSessionForUser(session, user, false);
}

kesto::ErrorCode UserManager::OpenLoginSessionWithToken(SessionId* session, const kesto::Binary& token)
{
    if (!tokenStore_) {
        return kWrongMode;
    }
    const auto [code, user] = tokenStore_->AddUserFromTokenData(token);
    if ((code != kesto::kNoError && code != kNoPassword) || !user) {
        return code;
    }
    const auto opened = OpenLoginSession(session, user->GetUniqueName());
    return opened == kesto::kNoError ? code : opened;
}

// Users in the stores

std::shared_ptr<IUserStore> UserManager::StoreOf(const std::string& uniqueName)
{
    for (const auto& store : lookUpOrder_) {
        if (store->DoesUserExist(uniqueName)) {
            return store;
        }
    }
    return nullptr;
}

bool UserManager::IsKnownWithoutDirectory(const std::string& uniqueName)
{
    return IsKnownByOtherStore(uniqueName) ||
           (directoryStore_ && directoryStore_->FindKeptUser(uniqueName) != nullptr);
}

bool UserManager::IsKnownByOtherStore(const std::string& uniqueName)
{
    for (const auto& store : lookUpOrder_) {
        if (store != directoryStore_ && store->DoesUserExist(uniqueName)) {
            return true;
        }
    }
    return false;
}

bool UserManager::DoesUserExist(const std::string& uniqueName)
{
    return StoreOf(uniqueName) != nullptr;
}

std::shared_ptr<IUser> UserManager::GetUserFromStores(const std::string& uniqueName)
{
    for (const auto& store : lookUpOrder_) {
        if (auto user = store->GetUser(uniqueName)) {
            return user;
        }
    }
    return nullptr;
}

std::shared_ptr<IUser> UserManager::SessionUser(SessionId session)
{
    const auto found = GetLoginSession(session);
    return found ? GetUserFromStores(found->GetUniqueName()) : nullptr;
}

bool UserManager::IsUserBlocked(const std::shared_ptr<IUser>& user)
{
    if (!user) {
        return false;
    }
    const std::string name = user->GetUniqueName();
    return (localStore_ && localStore_->IsUserBlocked(name)) || otherBlocked_.count(name) != 0;
}

bool UserManager::IsUserBlocked(const std::string& uniqueName)
{
    return IsUserBlocked(GetUserFromStores(uniqueName));
}

bool UserManager::IsSessionUserBlocked(SessionId session)
{
    return IsUserBlocked(SessionUser(session));
}

kesto::ErrorCode UserManager::IncrementFailedLoginAttempt(const std::string& uniqueName, bool byDirectory)
{
    const std::shared_ptr<IUserStore> store = byDirectory ? directoryStore_ : StoreOf(uniqueName);
    if (!store) {
        return kUserNotFound;
    }
    if (store == localStore_) {
        store->IncrementFailedLoginAttempt(uniqueName);
        if (store->GetFailedLoginAttempts(uniqueName) < maxFailedLoginAttempts_) {
            return kesto::kNoError;
        }
        store->BlockUser(uniqueName);
        return kUserBlocked;
    }
    // Users of tokens and of the directory are counted and blocked here, in memory.
    if (++otherFailedLogins_[uniqueName] < maxFailedLoginAttempts_) {
        return kesto::kNoError;
    }
    otherBlocked_.insert(uniqueName);
    return kUserBlocked;
}

void UserManager::ResetLoginAttempts(const std::string& uniqueName)
{
    if (const auto store = StoreOf(uniqueName); store == localStore_ && store) {
        store->ResetLoginAttempts(uniqueName);
    }
    otherFailedLogins_.erase(uniqueName);
}

// Login and logout

kesto::ErrorCode UserManager::PrepareLogIn(SessionId session, std::shared_ptr<IUserStore>& store,
                                           std::shared_ptr<IUser>& user)
{
    auto* entry = FindEntry(session);
    if (entry == nullptr) {
        return kInvalidSession;
    }
    const auto loginSession = entry->session;
    const std::string name = loginSession->GetUniqueName();
    store = StoreOf(name);
    user = store ? store->GetUser(name) : nullptr;
    if (!user) {
        return kUserNotFound;
    }
    if (IsUserBlocked(user)) {
        LOG(INFO) << "User is blocked";
        Audit("Refused login because user is blocked");
        return kUserBlocked;
    }
    if (user->GetUserStatus() == kesto::UserStatus::kArchived) {
        LOG(INFO) << "User is archived";
        Audit("Refused login because user is archived");
        return kUserArchived;
    }
    const bool loggedInElsewhere = std::any_of(sessions_.begin(), sessions_.end(), [&name](const SessionEntry& other) {
        return other.session->GetUniqueName() == name && other.session->IsLoggedIn();
    });
    if (loginSession->IsLoggedIn() || loggedInElsewhere) {
        LOG(WARNING) << "User is already logged in";
        return kAlreadyLoggedIn;
    }
    if (loginService_ && !loginService_->IsLoggedOut()) {
        return kLoginNotAllowed;
    }
    if (store == tokenStore_ && !user->HasPassword()) {
        LOG(WARNING) << "User key has no password";
        return kNoPassword;
    }
    entry->lastActivity = MonotonicNow();
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::LogIn(SessionId session, const std::string& password)
{
    std::shared_ptr<IUserStore> store;
    std::shared_ptr<IUser> user;
    if (const auto refused = PrepareLogIn(session, store, user); refused != kesto::kNoError) {
        return refused;
    }
    const std::string name = FindEntry(session)->session->GetUniqueName();
    // Only the store that holds the record may vouch for its password.
    if (!store->IsPasswordCorrect(name, password)) {
        return RefuseWrongPassword(name);
    }
    return CompleteLogIn(session, user);
}

void UserManager::LogInAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                             LogInDone done)
{
    std::shared_ptr<IUserStore> store;
    std::shared_ptr<IUser> user;
    const auto refused = PrepareLogIn(session, store, user);
    if (refused != kesto::kNoError || store != directoryStore_ || !mainloop_) {
        done(refused != kesto::kNoError ? refused : LogIn(session, password));
        return;
    }
    // The bind may wait seconds on the server: it runs on the worker over an
    // access of its own; the outcome is counted and applied on the main loop.
    const std::string name = FindEntry(session)->session->GetUniqueName();
    auto access = directoryAccess_->Detached();
    const bool posted = Worker().Post(
        [this, access = std::move(access), name, password, session, requester, done]() -> DirectoryWorker::Continuation {
            const bool correct = access->IsPasswordCorrect(name, password);
            return [this, session, name, correct, requester, done] {
                FinishDirectoryLogIn(session, name, correct, requester, done);
            };
        });
    if (!posted) {
        done(kLoginNotAllowed);
    }
}

bool UserManager::AcceptDirectoryPassword(SessionId session, const std::string& name, bool correct,
                                          const std::weak_ptr<void>& requester,
                                          const std::function<void(kesto::ErrorCode)>& done)
{
    if (!correct) {
        // A guess was made: it counts whether or not anyone still waits.
        const auto code = RefuseWrongPassword(name, true);
        if (!requester.expired()) {
            done(code);
        }
        return false;
    }
    if (requester.expired()) {
        return false;  // nobody waits for this answer any more
    }
    // Whatever happened to the session meanwhile is looked at again.
    const auto* entry = FindEntry(session);
    if (entry == nullptr || entry->session->GetUniqueName() != name) {
        done(kInvalidSession);
        return false;
    }
    return true;
}

void UserManager::FinishDirectoryLogIn(SessionId session, const std::string& name, bool correct,
                                       const std::weak_ptr<void>& requester, const LogInDone& done)
{
    if (!AcceptDirectoryPassword(session, name, correct, requester, done)) {
        return;
    }
    std::shared_ptr<IUserStore> store;
    std::shared_ptr<IUser> user;
    if (const auto refused = PrepareLogIn(session, store, user); refused != kesto::kNoError) {
        done(refused);
        return;
    }
    done(CompleteLogIn(session, user));
}

DirectoryWorker& UserManager::Worker()
{
    if (!directoryWorker_) {
        directoryWorker_ = std::make_unique<DirectoryWorker>(mainloop_);
    }
    return *directoryWorker_;
}

kesto::ErrorCode UserManager::CompleteLogIn(SessionId session, const std::shared_ptr<IUser>& user)
{
    const auto loginSession = FindEntry(session)->session;
    const std::string name = loginSession->GetUniqueName();
    ResetLoginAttempts(name);
    if (const auto expiration = user->GetPasswordExpirationDate(); expiration && Now() >= *expiration) {
        LOG(WARNING) << "Password is expired";
        return kPasswordExpired;
    }
    if (GetUserManagementMode() != UserManagementMode::kUserless && settings_) {
        settings_->EnableValidation();
    }
    loginSession->SetLoggedIn();
    Audit("Login successfull");
    if (loginSession->IsOpenedOnInstrument()) {
        lastInstrumentUser_ = name;
    }
    if (loginService_) {
        loginService_->RegisterLoginWithSessionId(session);
    }
    LoginSignal.Emit(session);
    if (globalStatus_) {
        globalStatus_->RequestRefresh();
    }
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::LogOut(SessionId session)
{
    const auto loginSession = GetLoginSession(session);
    if (!loginSession) {
        return kInvalidSession;
    }
    if (!loginSession->IsLoggedIn()) {
        LOG(WARNING) << "Failed to log out because user is already logged out";
        return kAlreadyLoggedOut;
    }
    loginSession->SetLoggedOut();
    if (loginService_) {
        loginService_->RegisterLogoutWithSessionId(session);
    }
    // The login is over when this is written (and an idle session ends with
    // nobody at the instrument): the row names whom it concerns.
    if (writer_) {
        writer_->WriteWithParameter(kCategoryUser, "Logged out", loginSession->GetUniqueName());
    }
    LOG(INFO) << "Logged out";
    if (tokenStore_ && tokenStore_->DoesUserExist(loginSession->GetUniqueName())) {
        tokenStore_->RemoveUserToken(loginSession->GetUniqueName());
    }
    if (directoryStore_) {
        directoryStore_->ForgetUser(loginSession->GetUniqueName());
    }
    if (settings_) {
        settings_->DisableValidation();
    }
    LogoutSignal.Emit(session);
    if (globalStatus_) {
        globalStatus_->RequestRefresh();
    }
    return kesto::kNoError;
}

void UserManager::LogOutAllSessions()
{
    std::vector<SessionId> ids;
    for (const auto& entry : sessions_) {
        ids.push_back(entry.session->GetId());
    }
    for (const auto id : ids) {
        if (IsLoggedIn(id)) {
            LogOut(id);
        }
    }
}

bool UserManager::IsPasswordCorrect(SessionId session, const std::string& password)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return false;
    }
    if (found->GetId() == UserlessSessionId) {
        LOG(ERROR) << "Failed to acquire unique name. Session id might be incorrect.";
        return false;
    }
    return IsPasswordCorrect(found->GetUniqueName(), password);
}

bool UserManager::IsPasswordCorrect(const std::string& uniqueName, const std::string& password)
{
    const auto store = StoreOf(uniqueName);
    return store && store->IsPasswordCorrect(uniqueName, password);
}

kesto::ErrorCode UserManager::RefuseWrongPassword(const std::string& uniqueName, bool byDirectory)
{
    LOG(WARNING) << "Password is incorrect";
    Audit("Login refused due to invalid authentication");
    const auto code = IncrementFailedLoginAttempt(uniqueName, byDirectory);
    if (code == kesto::kNoError) {
        return kWrongPassword;
    }
    AuditCode(code);
    return code;
}

kesto::ErrorCode UserManager::CheckSessionPassword(SessionId session, const std::string& password, std::string& name)
{
    const auto found = GetLoginSession(session);
    if (!found || found->GetId() == UserlessSessionId) {
        return kInvalidSession;
    }
    name = found->GetUniqueName();
    const auto store = StoreOf(name);
    if (!store) {
        return kUserNotFound;
    }
    if (IsUserBlocked(name)) {
        return kUserBlocked;
    }
    if (!store->IsPasswordCorrect(name, password)) {
        return RefuseWrongPassword(name);
    }
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::VerifyPassword(SessionId session, const std::string& password)
{
    std::string name;
    const kesto::ErrorCode checked = CheckSessionPassword(session, password, name);
    if (checked == kesto::kNoError) {
        ResetLoginAttempts(name);
    }
    return checked;
}

void UserManager::VerifyPasswordAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                                      VerifyDone done)
{
    const auto found = GetLoginSession(session);
    const std::string name = found ? found->GetUniqueName() : std::string();
    if (!found || found->GetId() == UserlessSessionId || !directoryStore_ || !mainloop_ ||
        IsKnownByOtherStore(name)) {
        done(VerifyPassword(session, password));
        return;
    }
    // Only the directory can answer for this user, and the server may take
    // seconds: the bind runs on the worker over an access of its own, the
    // outcome is counted back on the main loop.
    if (otherBlocked_.count(name) != 0) {
        done(kUserBlocked);
        return;
    }
    const bool kept = directoryStore_->FindKeptUser(name) != nullptr;
    auto access = directoryAccess_->Detached();
    const bool posted = Worker().Post([this, access = std::move(access), name, password, kept, session, requester,
                                       done]() -> DirectoryWorker::Continuation {
        const bool exists = kept || access->GetUserWithUniqueName(name) != nullptr;
        const bool correct = exists && access->IsPasswordCorrect(name, password);
        return [this, session, name, exists, correct, requester, done] {
            FinishDirectoryVerify(session, name, exists, correct, requester, done);
        };
    });
    if (!posted) {
        done(kLoginNotAllowed);
    }
}

void UserManager::FinishDirectoryVerify(SessionId session, const std::string& name, bool exists, bool correct,
                                        const std::weak_ptr<void>& requester, const VerifyDone& done)
{
    if (!exists) {
        if (!requester.expired()) {
            done(kUserNotFound);
        }
        return;
    }
    if (!AcceptDirectoryPassword(session, name, correct, requester, done)) {
        return;
    }
    if (otherBlocked_.count(name) != 0) {
        done(kUserBlocked);
        return;
    }
    otherFailedLogins_.erase(name);
    done(kesto::kNoError);
}

kesto::ErrorCode UserManager::ChangePassword(SessionId session, const std::string& currentPassword,
                                             const std::string& newPassword)
{
    if (const auto found = GetLoginSession(session);
        found && found->GetId() != UserlessSessionId && directoryStore_ &&
        directoryStore_->FindKeptUser(found->GetUniqueName()) && !IsKnownByOtherStore(found->GetUniqueName())) {
        // The directory keeps its own passwords: refused before the current
        // password is sent to the server for nothing.
        if (currentPassword == newPassword) {
            return kSamePassword;
        }
        return directoryStore_->SetPassword(found->GetUniqueName(), newPassword);
    }
    std::string name;
    if (const kesto::ErrorCode checked = CheckSessionPassword(session, currentPassword, name);
        checked != kesto::kNoError) {
        return checked;
    }
    if (currentPassword == newPassword) {
        return kSamePassword;
    }
    const auto store = StoreOf(name);
    return store ? store->SetPassword(name, newPassword) : kUserNotFound;
}

// Questions about sessions

bool UserManager::IsAnyUserLoggedIn() const
{
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const SessionEntry& entry) { return entry.session->IsLoggedIn(); });
}

int UserManager::GetLoginAvailability() const
{
    return IsAnyUserLoggedIn() ? 2 : 1;
}

int UserManager::GetLogoutAvailability() const
{
    return IsAnyUserLoggedIn() ? 1 : 2;
}

int UserManager::GetLoginState(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return 2;
    }
    const auto user = GetUserFromStores(found->GetUniqueName());
    if (!user || user->GetUserType() == kesto::UserType::kUserlessMode) {
        return 2;
    }
    if (IsUserBlocked(user)) {
        return 3;
    }
    return found->IsLoggedIn() ? 1 : 0;
}

bool UserManager::IsUserOfType(SessionId session, const kesto::UserType& type)
{
    return IsUserOfType(session, std::set<kesto::UserType>{type});
}

bool UserManager::IsUserOfType(SessionId session, const std::set<kesto::UserType>& types)
{
    const bool userless = GetUserManagementMode() == UserManagementMode::kUserless;
    if (permissionCheckDisabled_ && userless) {
        LOG(INFO) << "User type check is disabled";
        return true;
    }
    const auto found = GetLoginSession(session);
    if (userless && (session == 0 || session == UserlessSessionId)) {
        // Without users the instrument itself and the userless session hold every right.
        return types.count(kesto::UserType::kSysAdmin) != 0 || types.count(kesto::UserType::kServiceEngineer) != 0 ||
               types.count(kesto::UserType::kUserlessMode) != 0;
    }
    if (!found || !found->IsLoggedIn()) {
        return false;
    }
    const auto user = GetUserFromStores(found->GetUniqueName());
    return user && user->IsUserOfType(types);
}

std::optional<unsigned int> UserManager::GetFailedLoginAttempts(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    const std::string name = found->GetUniqueName();
    const auto store = StoreOf(name);
    if (!store) {
        return std::nullopt;
    }
    if (store == localStore_) {
        return store->GetFailedLoginAttempts(name);
    }
    const auto counted = otherFailedLogins_.find(name);
    return counted == otherFailedLogins_.end() ? 0U : counted->second;
}

std::optional<unsigned int> UserManager::GetRemainingLoginAttempts(SessionId session)
{
    const auto failed = GetFailedLoginAttempts(session);
    if (!failed) {
        return std::nullopt;
    }
    return *failed >= maxFailedLoginAttempts_ ? 0U : maxFailedLoginAttempts_ - *failed;
}

bool UserManager::IsLocalUser(SessionId session)
{
    const auto found = GetLoginSession(session);
    return found && GetUserManagementMode() != UserManagementMode::kUserless && localStore_ &&
           localStore_->GetUser(found->GetUniqueName()) != nullptr;
}

bool UserManager::IsTokenUser(SessionId session)
{
    const auto found = GetLoginSession(session);
    return found && GetUserManagementMode() != UserManagementMode::kUserless && tokenStore_ &&
           tokenStore_->GetUser(found->GetUniqueName()) != nullptr;
}

std::optional<AllowedModels> UserManager::GetAllowedModels(SessionId session)
{
    const auto user = SessionUser(session);
    if (!user) {
        return std::nullopt;
    }
    return user->GetAllowedModels();
}

std::pair<kesto::ErrorCode, std::optional<std::uint8_t>> UserManager::GetPasswordValidityMonths(SessionId session)
{
    if (!GetLoginSession(session)) {
        return {kInvalidSession, std::nullopt};
    }
    const auto user = SessionUser(session);
    if (!user) {
        return {kUserNotFound, std::nullopt};
    }
    return {kesto::kNoError, user->GetPasswordValidityMonths()};
}

std::pair<kesto::ErrorCode, std::optional<std::int64_t>> UserManager::GetTimeUntilPasswordExpiration(
    SessionId session)
{
    if (!GetLoginSession(session)) {
        return {kInvalidSession, std::nullopt};
    }
    const auto user = SessionUser(session);
    if (!user) {
        return {kUserNotFound, std::nullopt};
    }
    const auto expiration = user->GetPasswordExpirationDate().value_or(std::numeric_limits<kesto::DateTime>::max());
    return {kesto::kNoError, kesto::DaysBetween(Now(), expiration)};
}

// IUserManager

std::string UserManager::GetSiteId()
{
    return localStore_ ? localStore_->GetSiteId() : std::string();
}

std::optional<kesto::UserName> UserManager::GetFullName(SessionId session)
{
    const auto user = SessionUser(session);
    return user ? user->GetFullName() : std::nullopt;
}

std::optional<kesto::UserType> UserManager::GetUserType(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    if (const auto user = GetUserFromStores(found->GetUniqueName())) {
        return user->GetUserType();
    }
    if (GetUserManagementMode() == UserManagementMode::kUserless) {
        return kesto::UserType::kUserlessMode;
    }
    return std::nullopt;
}

std::optional<std::string> UserManager::GetUniqueName(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    return found->GetUniqueName();
}

std::optional<std::string> UserManager::GetCompanyTag(SessionId session)
{
    const auto user = SessionUser(session);
    return user ? user->GetCompanyTag() : std::nullopt;
}

// User administration, sites and synchronisation

std::string UserManager::TypeText(SessionId session)
{
    const auto type = GetUserType(session);
    return type ? kesto::UserTypeToString(*type) : std::string("Undefined");
}

kesto::ErrorCode UserManager::CheckUserAdmin(SessionId session, const std::string& action, bool log)
{
    if (!IsLoggedIn(session)) {
        return kUserNotLoggedIn;
    }
    if (!IsUserOfType(session, std::set<kesto::UserType>{kesto::UserType::kUserAdmin})) {
        if (log) {
            LOG(ERROR) << "User of type " << TypeText(session) << " " << action;
        }
        return kNotAllowed;
    }
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::AddNewUserToLocalUserList(SessionId session, const std::string& uniqueName,
                                                        const std::string& firstName, const std::string& lastName,
                                                        const kesto::UserType& type, const kesto::UserStatus& status,
                                                        const std::string& password, AllowedModels allowedModels,
                                                        std::optional<unsigned int> validityMonths,
                                                        const std::map<std::string, std::string>& properties)
{
    auto refuse = [this](kesto::ErrorCode code, const char* text) {
        if (text != nullptr) {
            LOG(ERROR) << text;
        }
        AuditCode(code);
        return code;
    };
    if (!localStore_) {
        return refuse(kWrongMode, nullptr);
    }
    if (!IsLoggedIn(session)) {
        return refuse(kUserNotLoggedIn, "Must be logged in to add new local user");
    }
    if (const auto code = CheckUserAdmin(session, "cannot add a new user", true); code != kesto::kNoError) {
        return refuse(code, nullptr);
    }
    if (DoesUserExist(uniqueName)) {
        return refuse(LocalUserStore::kUserExists, "A user with the same unique name already exists");
    }
    if (IsUserBlocked(uniqueName)) {
        return refuse(kUserBlocked, "Failed to create local user because a user with this unique name is blocked");
    }
    if (type == kesto::UserType::kServiceEngineer) {
        return refuse(static_cast<kesto::ErrorCode>(10696),
                      "User of type service engineer cannot be in the local user list");
    }
    const auto code = localStore_->AddUser(uniqueName, firstName, lastName, type, status, password, allowedModels,
                                           validityMonths, properties);
    if (code != kesto::kNoError) {
        AuditCode(code);
    } else {
        Audit("New user was added to user list");
    }
    return code;
}

kesto::ErrorCode UserManager::ModifyLocalUser(SessionId session, const std::string& uniqueName,
                                              const std::string& firstName, const std::string& lastName,
                                              kesto::UserType type, kesto::UserStatus status,
                                              AllowedModels allowedModels, std::optional<unsigned int> validityMonths,
                                              std::map<std::string, std::string> properties,
                                              std::optional<std::string> newPassword)
{
    if (!localStore_) {
        AuditCode(kWrongMode);
        return kWrongMode;
    }
    if (!IsLoggedIn(session)) {
        return kUserNotLoggedIn;
    }
    if (const auto code = CheckUserAdmin(session, "cannot modify a user", true); code != kesto::kNoError) {
        AuditCode(code);
        return code;
    }
    if (type == kesto::UserType::kServiceEngineer) {
        LOG(ERROR) << "User of type service engineer cannot be in the local user list";
        AuditCode(static_cast<kesto::ErrorCode>(10696));
        return static_cast<kesto::ErrorCode>(10696);
    }
    const auto code = localStore_->ModifyUser(uniqueName, firstName, lastName, type, status, newPassword,
                                              allowedModels, validityMonths, properties);
    if (code != kesto::kNoError) {
        AuditCode(code);
    } else {
        Audit("User modified");
    }
    return code;
}

std::pair<kesto::ErrorCode, std::vector<std::shared_ptr<IUser>>> UserManager::GetAllUsersFromLocalList(
    SessionId session)
{
    if (!IsLoggedIn(session)) {
        LOG(ERROR) << "Must be logged in to access user info";
        return {kUserNotLoggedIn, {}};
    }
    if (CheckUserAdmin(session, "", false) != kesto::kNoError) {
        LOG(ERROR) << "Must be user admin to access user info";
        return {kNotAllowed, {}};
    }
    if (!localStore_) {
        LOG(ERROR) << "Local user list not available";
        return {kWrongMode, {}};
    }
    return {kesto::kNoError, localStore_->GetAllUsers()};
}

std::shared_ptr<IUser> UserManager::GetUserWithUniqueName(SessionId session, const std::string& uniqueName)
{
    if (CheckUserAdmin(session, "", false) != kesto::kNoError) {
        LOG(ERROR) << "Must be logged in as user admin to access user info";
        return nullptr;
    }
    return GetUserFromStores(uniqueName);
}

kesto::ErrorCode UserManager::SetPassword(SessionId session, const std::string& uniqueName,
                                          const std::string& newPassword)
{
    if (const auto code = CheckUserAdmin(session, "cannot set a new_password for other users", true);
        code != kesto::kNoError) {
        return code;
    }
    const auto store = StoreOf(uniqueName);
    if (!store) {
        return kUserNotFound;
    }
    const auto code = store->SetPassword(uniqueName, newPassword);
    if (code == kesto::kNoError) {
        Audit("Password of another user was set");
    }
    return code;
}

std::vector<std::string> UserManager::GetBlockedUsers(SessionId session)
{
    std::vector<std::string> names;
    if (CheckUserAdmin(session, "", false) != kesto::kNoError) {
        return names;
    }
    for (const auto& store : lookUpOrder_) {
        const auto blocked = store->GetBlockedUsers();
        names.insert(names.end(), blocked.begin(), blocked.end());
    }
    return names;
}

kesto::ErrorCode UserManager::BlockUser(SessionId session, const std::string& uniqueName)
{
    if (const auto code = CheckUserAdmin(session, "", false); code != kesto::kNoError) {
        return code;
    }
    const auto blocked = GetBlockedUsers(session);
    if (std::find(blocked.begin(), blocked.end(), uniqueName) != blocked.end()) {
        return kesto::kNoError;
    }
    const auto store = StoreOf(uniqueName);
    if (!store) {
        return kUserNotFound;
    }
    const auto user = store->GetUser(uniqueName);
    if (user && user->GetUserStatus() == kesto::UserStatus::kArchived) {
        LOG(ERROR) << "Failed to block archived user";
        return kUserArchived;
    }
    const auto code = store->BlockUser(uniqueName);
    if (code != kesto::kNoError) {
        AuditCode(code);
    } else {
        Audit("User got blocked");
    }
    return code;
}

kesto::ErrorCode UserManager::UnblockUser(SessionId session, const std::string& uniqueName)
{
    if (const auto code = CheckUserAdmin(session, "", false); code != kesto::kNoError) {
        return code;
    }
    const auto store = StoreOf(uniqueName);
    if (!store) {
        return kUserNotFound;
    }
    const auto code = store->UnblockUser(uniqueName);
    if (code == kesto::kNoError) {
        otherBlocked_.erase(uniqueName);
        otherFailedLogins_.erase(uniqueName);
        Audit("User got reactivated");
    }
    return code;
}

std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> UserManager::CreateNewToken(
    SessionId session, const std::string& uniqueName, const std::string& firstName, const std::string& lastName,
    const kesto::UserType& type, AllowedModels allowedModels, std::uint8_t validityMonths,
    kesto::DateTime trainingExpiration, const std::string& password)
{
    auto refuse = [this](kesto::ErrorCode code, const std::string& text) {
        LOG(ERROR) << text;
        AuditCode(code);
        return std::make_pair(code, std::shared_ptr<token::UserToken>());
    };
    if (!tokenStore_) {
        return refuse(kWrongMode, "Failed to create token because there is no token user store");
    }
    if (!GetUniqueName(session)) {
        return refuse(kInvalidSession, "Session is invalid");
    }
    if (!IsLoggedIn(session)) {
        return refuse(kUserNotLoggedIn, "Must be logged in to create a new token");
    }
    if (CheckUserAdmin(session, "", false) != kesto::kNoError) {
        return refuse(kNotAllowed, "Only user admin can create new tokens");
    }
    if (DoesUserExist(uniqueName)) {
        return refuse(LocalUserStore::kUserExists,
                      "Failed to create token because a user with this unique name already exists");
    }
    if (IsUserBlocked(uniqueName)) {
        return refuse(kUserBlocked, "Failed to create token because a user with this unique name is blocked");
    }
    if (!tokenCreationAllowed_) {
        return refuse(static_cast<kesto::ErrorCode>(10951), "Unauthorized to create token for service engineer");
    }
    if (type != kesto::UserType::kServiceEngineer) {
        return refuse(static_cast<kesto::ErrorCode>(10696),
                      "Failed to create token because tokens are not allowed for user type " +
                          kesto::UserTypeToString(type));
    }
    auto [code, created] = tokenStore_->CreateNewToken(servicePrivateKey_, uniqueName, firstName, lastName, type,
                                                       allowedModels, validityMonths, trainingExpiration, password);
    if (code != kesto::kNoError) {
        AuditCode(code);
        return {code, nullptr};
    }
    if (writer_) {
        writer_->WriteWithParameter(kCategoryUser, "New token was created",
                                    "User type: " + kesto::UserTypeToString(type));
    }
    return {kesto::kNoError, created};
}

std::pair<kesto::ErrorCode, std::vector<unsigned char>> UserManager::GetTokenData(SessionId session,
                                                                                  const std::string& uniqueName)
{
    if (!tokenStore_) {
        LOG(ERROR) << "Failed to get token data because there is no token user store";
        AuditCode(kWrongMode);
        return {kWrongMode, {}};
    }
    const auto own = GetUniqueName(session);
    const bool ownToken = own && *own == uniqueName && IsLoggedIn(session);
    if (!ownToken && CheckUserAdmin(session, "cannot get token data", true) != kesto::kNoError) {
        return {kNotAllowed, {}};
    }
    return tokenStore_->GetTokenData(uniqueName);
}

std::pair<kesto::ErrorCode, std::vector<unsigned char>> UserManager::GetTokenData(SessionId session)
{
    const auto name = GetUniqueName(session);
    if (!name) {
        LOG(ERROR) << "Session is invalid";
        AuditCode(kInvalidSession);
        return {kInvalidSession, {}};
    }
    return GetTokenData(session, *name);
}

void UserManager::InitializeUserlessMode()
{
    SetUserManagementMode(UserManagementMode::kUserless, true, false);
}

kesto::ErrorCode UserManager::CheckSiteSetUpRight(SessionId session)
{
    if (GetUserManagementMode() == UserManagementMode::kUserless) {
        return kesto::kNoError;
    }
    if (!IsLoggedIn(session)) {
        return kUserNotLoggedIn;
    }
    if (!IsUserOfType(session, std::set<kesto::UserType>{kesto::UserType::kSysAdmin})) {
        LOG(ERROR) << "User of type " << TypeText(session) << " cannot set up a site";
        return kNotAllowed;
    }
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::InitializeNewSite(const std::vector<SiteUserData>& users)
{
    const SessionId session = loginService_ ? loginService_->GetSessionId() : 0;
    if (const auto code = CheckSiteSetUpRight(session); code != kesto::kNoError) {
        return code;
    }
    if (users.empty()) {
        return static_cast<kesto::ErrorCode>(10521);
    }
    int systemAdministrators = 0;
    int userAdministrators = 0;
    for (const auto& user : users) {
        const auto code = UserBase::CheckValidity(
            user.uniqueName, user.firstName, user.lastName, user.type, std::nullopt, user.password,
            PasswordPolicyFor(settings_.get(), user.type), PreventsCommonPasswords(settings_.get()));
        if (code != kesto::kNoError) {
            return code;
        }
        systemAdministrators += user.type == kesto::UserType::kSysAdmin ? 1 : 0;
        userAdministrators += user.type == kesto::UserType::kUserAdmin ? 1 : 0;
    }
    if (systemAdministrators == 0 || userAdministrators < 2) {
        return static_cast<kesto::ErrorCode>(10521);
    }
    // One administrator named twice would count twice: the rule of two user
    // administrators is about people, so a repeated name refuses the list.
    std::set<std::string> names;
    for (const auto& user : users) {
        if (!names.insert(user.uniqueName).second) {
            LOG(ERROR) << "A new site names the same user twice: " << user.uniqueName;
            return LocalUserStore::kUserExists;
        }
    }
    if (!localStore_) {
        BuildStores();
    }
    const Json::Value before = localStore_->GetList()->Serialize();
    const UserManagementMode modeBefore = GetUserManagementMode();
    SetUserManagementMode(UserManagementMode::kUserManagementEnabled, true, true);
    for (const auto& user : users) {
        const auto code =
            localStore_->AddUser(user.uniqueName, user.firstName, user.lastName, user.type, kesto::UserStatus::kActive,
                                 user.password, token::UserToken::kThisModel, user.passwordValidityMonths, {});
        if (code != kesto::kNoError) {
            LOG(ERROR) << "Adding " << user.uniqueName << " to the new site failed: the earlier user list is kept";
            PutBackLocalUserList(before, modeBefore);
            return code;
        }
    }
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
    return kesto::kNoError;
}

// A site set up half way would leave the instrument with fewer administrators
// than the rule asks for: the list taken before comes back as it was.
void UserManager::PutBackLocalUserList(const Json::Value& list, UserManagementMode mode)
{
    localUserList_->GetJson() = list;
    if (!localUserList_->Write()) {
        LOG(ERROR) << "Failed to write back the earlier user list";
    }
    BuildStores();
    SetUserManagementMode(mode, false, false);
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
}

kesto::ErrorCode UserManager::JoinExistingSiteWithLocalUserList(SessionId session,
                                                                std::shared_ptr<kesto::IJsonFile> userList)
{
    if (const auto code = CheckSiteSetUpRight(session); code != kesto::kNoError) {
        return code;
    }
    const LocalUserList joined(userList);
    const auto users = joined.GetUsers();
    if (users.empty()) {
        return static_cast<kesto::ErrorCode>(10521);
    }
    int systemAdministrators = 0;
    int userAdministrators = 0;
    for (const auto& user : users) {
        const auto code = UserBase::CheckValidity(user->GetUniqueName(), user->GetFirstName(), user->GetLastName(),
                                                  user->GetUserType(), std::nullopt, std::nullopt,
                                                  PasswordPolicy::kNone, false);
        if (code != kesto::kNoError) {
            return code;
        }
        const bool active = user->GetUserStatus() == kesto::UserStatus::kActive;
        systemAdministrators += active && user->GetUserType() == kesto::UserType::kSysAdmin ? 1 : 0;
        userAdministrators += active && user->GetUserType() == kesto::UserType::kUserAdmin ? 1 : 0;
    }
    if (systemAdministrators == 0 || userAdministrators < 2) {
        return static_cast<kesto::ErrorCode>(10521);
    }
    SetUserManagementMode(UserManagementMode::kUserManagementEnabled, true, false);
    localStore_->ReplaceFromFile(userList);
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::RestoreLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList)
{
    if (const auto code = CheckUserAdmin(session, "cannot restore local user list", true); code != kesto::kNoError) {
        return code;
    }
    if (!localStore_) {
        LOG(ERROR) << "Local user list is not available";
        return kWrongMode;
    }
    const LocalUserList restored(userList);
    const std::string siteId = localStore_->GetSiteId();
    if (!siteId.empty() && siteId != restored.GetSiteId()) {
        LOG(ERROR) << "Failed to restore local user list because site identifier does not match";
        return static_cast<kesto::ErrorCode>(10143);
    }
    const auto name = GetUniqueName(session);
    if (!name || !restored.DoesUserExist(*name)) {
        LOG(ERROR) << "Failed to restore local user list because current user does not exist in new list";
        return kUserNotFound;
    }
    if (!localStore_->ReplaceFromFile(userList)) {
        return LocalUserStore::kWriteFailed;
    }
    Audit("Local user list restored");
    return kesto::kNoError;
}

void UserManager::DisableSiteSynchronization()
{
    if (!settings_) {
        return;
    }
    if (auto* directory = settings_->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory");
        directory != nullptr && directory->GetValue().Enable) {
        auto value = directory->GetValue();
        value.Enable = false;
        directory->SetValue(value);
        settings_->SaveSettings();
    }
    if (auto* mesh = settings_->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
        mesh != nullptr && mesh->GetValue().Enable) {
        auto value = mesh->GetValue();
        value.Enable = false;
        mesh->SetValue(value);
        settings_->SaveSettings();
    }
}

void UserManager::ApplySyncedUsers(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries)
{
    if (!localStore_) {
        return;
    }
    const std::string prefix = UserDeserializer::kMeshKeyPrefix;
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> users;
    for (const auto& entry : entries) {
        if (entry && entry->key.compare(0, prefix.size(), prefix) == 0) {
            users.push_back(entry);
        }
    }
    localStore_->ApplySyncedEntries(users);
}

}  // namespace korvan::user
