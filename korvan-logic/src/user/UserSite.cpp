#include "user/UserSite.h"

#include <set>
#include <utility>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/LocalUserList.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/MeshSyncController.h"
#include "korvan-logic/user/PasswordRules.h"
#include "korvan-logic/user/UserDeserializer.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/user/token/UserToken.h"
#include "user/ISessionRights.h"
#include "user/UserStores.h"

namespace korvan::user {

namespace {

// Switches a setting's "Enable" off as any change is made: while approval is
// on the switch-off waits for it, and the approved value goes on ruling the
// mesh or the directory login. A value already off is left alone.
template <typename T>
void SwitchOff(SettingsRepository& settings, const std::string& key)
{
    const auto* setting = settings.FindSetting<kesto::SettingsValue<T>>(key);
    if (setting == nullptr || !setting->GetValue().Enable) {
        return;
    }
    auto value = setting->GetValue();
    value.Enable = false;
    if (!settings.WriteSettings({key}, kesto::SettingsValue<T>::GetJsonFromValue(value))) {
        LOG(ERROR) << "Could not switch off " << key << " for the site change";
    }
}

}  // namespace

UserSite::UserSite(UserStores& stores, ISessionRights& rights, UserAudit audit, SetMode setMode) :
    stores_(stores),
    rights_(rights),
    audit_(std::move(audit)),
    setMode_(std::move(setMode))
{
}

UserSite::~UserSite() = default;

void UserSite::OnModeChanged(bool leftSiteListed)
{
    if (meshService_ && !leftSiteListed) {
        meshService_->SetSiteId(stores_.Local()->GetSiteId());
        meshService_->SetSiteSecret(stores_.Local()->GetSiteSecret());
    }
    if (meshSync_) {
        meshSync_->SetMeshDataGetter([store = std::weak_ptr<LocalUserStore>(stores_.Local())] {
            const auto held = store.lock();
            return held ? held->GetMeshEntries() : MeshSyncController::Entries{};
        });
    }
}

void UserSite::Initialize(std::shared_ptr<kesto::mesh::IMeshService> meshService)
{
    meshService_ = std::move(meshService);
    if (meshService_) {
        // Two instruments' changes of one user merge field group by field
        // group in the mesh store as in the list, so both keep the same record.
        meshService_->SetValueMerge(UserDeserializer::kMeshKeyPrefix, &LocalUserList::MergeMeshValues);
        // A record keeps the room its route let it take, so that its block,
        // unblock, archive, deletion or password fits a store filled to the
        // bound.
        meshService_->SetEntryRoom(UserDeserializer::kMeshKeyPrefix, &LocalUserList::MeshEntryRoom);
        // Of the users two parts of a site added apart beyond what the
        // store holds, every member keeps the oldest.
        meshService_->SetEntryOrder(UserDeserializer::kMeshKeyPrefix, &LocalUserList::MeshEntryOrder);
        stores_.SetSiteAhead([mesh = std::weak_ptr<kesto::mesh::IMeshService>(meshService_)] {
            const auto held = mesh.lock();
            return held ? held->GetSiteClockAhead() : std::nullopt;
        });
    }
    meshSync_ = std::make_shared<MeshSyncController>(meshService_, sigc::mem_fun(*this, &UserSite::ApplySyncedUsers));
    // Users of this instrument that the site's store lacks (left out for
    // older ones of the site, or past its bound) go in the trail whenever
    // their number changes.
    meshSync_->SetLeftOutCallback([this](std::size_t count, const std::string& first) {
        if (count == 0) {
            audit_.Write("The site's store holds every user of this instrument again");
        } else {
            const std::string prefix = UserDeserializer::kMeshKeyPrefix;
            const bool user = first.compare(0, prefix.size(), prefix) == 0;
            audit_.WriteWithParameter("Users of this instrument are not in the site's store",
                                      std::to_string(count) + " users, such as " +
                                          (user ? first.substr(prefix.size()) : first) +
                                          "; kept in this instrument's list and offered to the store again");
        }
    });
    if (meshService_) {
        // A change the site's store cannot take is refused at its route, while
        // the list is shared; alone, it is published once synchronisation is on.
        stores_.SetShareCheck([mesh = std::weak_ptr<kesto::mesh::IMeshService>(meshService_),
                               sync = std::weak_ptr<MeshSyncController>(meshSync_)](const kesto::mesh::MeshEntry& entry) {
            const auto heldMesh = mesh.lock();
            const auto heldSync = sync.lock();
            return !heldMesh || !heldSync || !heldSync->IsEnabled() || heldMesh->CanTake(entry);
        });
    }
    stores_.Build();
    setMode_(stores_.Local()->GetUserManagementMode(), false, false);
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
}

void UserSite::UpdateMeshSynchronizationSettings()
{
    ++meshUpdates_;
    if (!stores_.Settings()) {
        return;
    }
    const auto* value =
        stores_.Settings()->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
    if (value != nullptr) {
        meshSynchronization_ = value->GetValidatedValue().Enable;
        LOG(INFO) << "User synchronization over the mesh: " << (meshSynchronization_ ? "on" : "off");
    }
    if (!meshSync_) {
        return;
    }
    if (!meshSynchronization_ || stores_.GetMode() == UserManagementMode::kUserless) {
        meshSync_->Disable();
        return;
    }
    if (meshService_) {
        meshService_->SetSiteId(GetSiteId());
        meshService_->SetSiteSecret(stores_.Local() ? stores_.Local()->GetSiteSecret() : std::string());
    }
    meshSync_->Enable();
    meshSync_->UpdateMeshData();
}

void UserSite::UpdateActiveDirectorySettings()
{
    ++activeDirectoryUpdates_;
    if (!stores_.Settings()) {
        return;
    }
    const auto* value =
        stores_.Settings()->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory");
    if (value == nullptr) {
        return;
    }
    const auto directory = value->GetValidatedValue();
    activeDirectory_ = directory.Enable;
    LOG(INFO) << "Active Directory login: " << (activeDirectory_ ? "on" : "off");
    if (directory.Enable && stores_.GetMode() != UserManagementMode::kUserless) {
        kesto::SecretActiveDirectory secret;
        if (const auto* hidden =
                stores_.Settings()->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>(
                    "ActiveDirectory")) {
            secret = hidden->GetValidatedValue();
        }
        stores_.UseDirectory(directory, secret);
        return;
    }
    stores_.DropDirectory();
}

void UserSite::InitializeUserlessMode()
{
    setMode_(UserManagementMode::kUserless, true, false);
}

kesto::ErrorCode UserSite::CheckSiteSetUpRight(SessionId session)
{
    if (stores_.GetMode() == UserManagementMode::kUserless) {
        return kesto::kNoError;
    }
    if (!rights_.IsLoggedIn(session)) {
        return UserManager::kUserNotLoggedIn;
    }
    if (!rights_.IsUserOfType(session, std::set<kesto::UserType>{kesto::UserType::kSysAdmin})) {
        LOG(ERROR) << "User of type " << TypeText(rights_, session) << " cannot set up a site";
        return UserManager::kNotAllowed;
    }
    return kesto::kNoError;
}

kesto::ErrorCode UserSite::InitializeNewSite(const std::vector<SiteUserData>& users)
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
            PasswordPolicyFor(stores_.Settings().get(), user.type), PreventsCommonPasswords(stores_.Settings().get()));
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
    if (!stores_.Local()) {
        stores_.Build();
    }
    const Json::Value before = stores_.Local()->GetList()->Serialize();
    const UserManagementMode modeBefore = stores_.GetMode();
    setMode_(UserManagementMode::kUserManagementEnabled, true, true);
    for (const auto& user : users) {
        const auto code = stores_.Local()->AddUser(user.uniqueName, user.firstName, user.lastName, user.type,
                                                   kesto::UserStatus::kActive, user.password,
                                                   token::UserToken::kThisModel, user.passwordValidityMonths, {});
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
void UserSite::PutBackLocalUserList(const Json::Value& list, UserManagementMode mode)
{
    // The administrators added before the failure went into the mesh store
    // (synchronisation is switched off only once the loop runs again): the
    // store goes with the half-made site, so that neither the list put back
    // nor the site it belongs to ever takes them from there.
    ForgetSite();
    stores_.ListFile()->GetJson() = list;
    if (!stores_.ListFile()->Write()) {
        LOG(ERROR) << "Failed to write back the earlier user list";
    }
    stores_.Build();
    setMode_(mode, false, false);
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
}

kesto::ErrorCode UserSite::JoinExistingSiteWithLocalUserList(SessionId session,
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
        const auto code =
            UserBase::CheckValidity(user->GetUniqueName(), user->GetFirstName(), user->GetLastName(),
                                    user->GetUserType(), std::nullopt, std::nullopt, PasswordPolicy::kNone, false);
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
    if (!stores_.Local()) {
        stores_.Build();
    }
    const Json::Value before = stores_.Local()->GetList()->Serialize();
    const UserManagementMode modeBefore = stores_.GetMode();
    setMode_(UserManagementMode::kUserManagementEnabled, true, false);
    if (!stores_.Local()->ReplaceFromFile(userList)) {
        LOG(ERROR) << "The joined site's user list could not be written: the earlier user list is kept";
        PutBackLocalUserList(before, modeBefore);
        return LocalUserStore::kWriteFailed;
    }
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
    return kesto::kNoError;
}

kesto::ErrorCode UserSite::RestoreLocalUserList(SessionId session, std::shared_ptr<kesto::IJsonFile> userList)
{
    lastRestore_.reset();
    if (const auto code = CheckUserAdmin(rights_, session, "cannot restore local user list", true);
        code != kesto::kNoError) {
        return code;
    }
    if (!stores_.Local()) {
        LOG(ERROR) << "Local user list is not available";
        return UserManager::kWrongMode;
    }
    const LocalUserList restored(userList);
    const std::string siteId = stores_.Local()->GetSiteId();
    if (!siteId.empty() && siteId != restored.GetSiteId()) {
        LOG(ERROR) << "Failed to restore local user list because site identifier does not match";
        return static_cast<kesto::ErrorCode>(10143);
    }
    const auto name = rights_.GetUniqueName(session);
    if (!name || !restored.DoesUserExist(*name)) {
        LOG(ERROR) << "Failed to restore local user list because current user does not exist in new list";
        return UserManager::kUserNotFound;
    }
    // Shared with a site, the restore undoes nothing made since on any
    // instrument: the export's records meet the list as a peer's would.
    // Alone, the export is the list, with the change times it had.
    const bool sharedWithSite = meshSynchronization_ && meshService_ != nullptr;
    LocalUserList::RestoreCounts counts;
    if (!stores_.Local()->RestoreFromFile(userList, sharedWithSite, &counts)) {
        return LocalUserStore::kWriteFailed;
    }
    lastRestore_ = counts;
    audit_.WriteWithParameter("Local user list restored", LocalUserList::RestoreCountsText(counts));
    return kesto::kNoError;
}

void UserSite::DisableSiteSynchronization()
{
    if (!stores_.Settings()) {
        return;
    }
    SwitchOff<kesto::PublicActiveDirectory>(*stores_.Settings(), "ActiveDirectory");
    SwitchOff<kesto::MeshSynchronization>(*stores_.Settings(), "MeshSynchronization");
}

void UserSite::ApplySyncedUsers(const std::vector<std::shared_ptr<kesto::mesh::MeshEntry>>& entries)
{
    if (!stores_.Local()) {
        return;
    }
    const std::string prefix = UserDeserializer::kMeshKeyPrefix;
    std::vector<std::shared_ptr<kesto::mesh::MeshEntry>> users;
    for (const auto& entry : entries) {
        if (entry && entry->key.compare(0, prefix.size(), prefix) == 0) {
            users.push_back(entry);
        }
    }
    stores_.Local()->ApplySyncedEntries(users);
}

void UserSite::ForgetSite()
{
    if (meshSync_) {
        meshSync_->Forget();
    }
    if (meshService_) {
        meshService_->ClearStore();
    }
}

void UserSite::OnLocalChange()
{
    if (meshSync_) {
        meshSync_->UpdateMeshData();
    }
}

std::string UserSite::GetSiteId()
{
    return stores_.Local() ? stores_.Local()->GetSiteId() : std::string();
}

}  // namespace korvan::user
