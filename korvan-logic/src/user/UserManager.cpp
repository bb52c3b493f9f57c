#include "korvan-logic/user/UserManager.h"

#include <utility>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/ILoginService.h"

namespace korvan::user {

UserManager::UserManager(std::shared_ptr<IFileLocator> locator, std::shared_ptr<kesto::JsonFile> localUserList,
                         std::shared_ptr<kesto::JsonFile> commonPasswords,
                         std::shared_ptr<report::IAudittrailWriter> writer,
                         std::shared_ptr<core::GlobalStatus> globalStatus, std::shared_ptr<SettingsRepository> settings,
                         std::shared_ptr<settings::configuration::UserManager> configuration,
                         std::shared_ptr<kesto::IMainloop> mainloop) :
    UserLoggedIn(mainloop),
    UserLoggedOut(mainloop),
    LoggedOut(mainloop),
    locator_(std::move(locator)),
    localUserList_(std::move(localUserList)),
    commonPasswords_(std::move(commonPasswords)),
    writer_(std::move(writer)),
    settings_(std::move(settings)),
    configuration_(std::move(configuration)),
    globalStatus_(std::move(globalStatus))
{
}

UserManager::UserManager(std::shared_ptr<kesto::IMainloop> mainloop,
                         std::shared_ptr<core::GlobalStatus> globalStatus) :
    UserLoggedIn(mainloop),
    UserLoggedOut(mainloop),
    LoggedOut(mainloop),
    globalStatus_(std::move(globalStatus))
{
}

UserManager::~UserManager() = default;

void UserManager::Initialize(std::shared_ptr<kesto::mesh::IMeshService> meshService)
{
    meshService_ = std::move(meshService);
    UpdateMeshSynchronizationSettings();
    UpdateActiveDirectorySettings();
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
}

void UserManager::UpdateActiveDirectorySettings()
{
    ++activeDirectoryUpdates_;
    if (!settings_) {
        return;
    }
    const auto* value = settings_->FindSetting<kesto::SettingsValue<kesto::PublicActiveDirectory>>("ActiveDirectory");
    if (value != nullptr) {
        activeDirectory_ = value->GetValidatedValue().Enable;
        LOG(INFO) << "Active Directory login: " << (activeDirectory_ ? "on" : "off");
    }
}

std::string UserManager::GetSiteId()
{
    return {};
}

std::optional<kesto::UserName> UserManager::GetFullName(SessionId session)
{
    const auto found = names_.find(session);
    if (found != names_.end()) {
        return found->second;
    }
    if (const User* user = FindSessionUser(session)) {
        return std::make_pair(user->firstName, user->lastName);
    }
    return std::nullopt;
}

std::optional<kesto::UserType> UserManager::GetUserType(SessionId session)
{
    if (const User* user = FindSessionUser(session)) {
        return user->type;
    }
    return std::nullopt;
}

std::optional<std::string> UserManager::GetUniqueName(SessionId session)
{
    const auto name = sessions_.find(session);
    if (name == sessions_.end() || name->second.empty()) {
        return std::nullopt;
    }
    return name->second;
}

std::optional<std::string> UserManager::GetCompanyTag(SessionId /*session*/)
{
    return std::nullopt;
}

kesto::ErrorCode UserManager::JoinExistingSiteWithLocalUserList(SessionId /*session*/,
                                                                std::shared_ptr<kesto::IJsonFile> /*userList*/)
{
    return kNotAllowed;
}

kesto::ErrorCode UserManager::RestoreLocalUserList(SessionId /*session*/,
                                                   std::shared_ptr<kesto::IJsonFile> /*userList*/)
{
    return kNotAllowed;
}

void UserManager::SetSessionUser(SessionId session, const std::string& firstName, const std::string& lastName)
{
    names_[session] = {firstName, lastName};
}

void UserManager::SetLoginService(std::shared_ptr<ILoginService> loginService)
{
    loginService_ = std::move(loginService);
}

void UserManager::AddUser(const std::string& userName, const std::string& password, kesto::UserType type,
                          const std::string& firstName, const std::string& lastName)
{
    users_[userName] = User{password, type, firstName, lastName};
}

kesto::ErrorCode UserManager::OpenLoginSession(SessionId* session, const std::string& userName)
{
    if (session == nullptr) {
        return kInvalidSession;
    }
    *session = 0;
    if (users_.find(userName) == users_.end()) {
        return kUserNotFound;
    }
    *session = nextSession_++;
    sessions_[*session] = userName;
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::OpenLoginSessionWithToken(SessionId* session, const kesto::Binary& token)
{
    return OpenLoginSession(session, std::string(token.begin(), token.end()));
}

const UserManager::User* UserManager::FindSessionUser(SessionId session) const
{
    const auto name = sessions_.find(session);
    if (name == sessions_.end()) {
        return nullptr;
    }
    const auto user = users_.find(name->second);
    return user == users_.end() ? nullptr : &user->second;
}

kesto::ErrorCode UserManager::LogIn(SessionId session, const std::string& password)
{
    const User* user = FindSessionUser(session);
    if (user == nullptr) {
        return kInvalidSession;
    }
    if (loggedIn_.count(session) != 0) {
        return kAlreadyLoggedIn;
    }
    if (user->password != password) {
        return kWrongPassword;
    }
    loggedIn_.insert(session);
    if (loginService_) {
        loginService_->RegisterLoginWithSessionId(session);
    }
    if (globalStatus_) {
        globalStatus_->RequestRefresh();
    }
    UserLoggedIn.Emit(session);
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::LogOut(SessionId session)
{
    if (loggedIn_.erase(session) == 0) {
        return kAlreadyLoggedOut;
    }
    if (loginService_) {
        loginService_->RegisterLogoutWithSessionId(session);
    }
    if (globalStatus_) {
        globalStatus_->RequestRefresh();
    }
    UserLoggedOut.Emit(session);
    LoggedOut.Emit(session);
    return kesto::kNoError;
}

kesto::ErrorCode UserManager::ChangePassword(SessionId session, const std::string& currentPassword,
                                             const std::string& newPassword)
{
    const User* found = FindSessionUser(session);
    if (found == nullptr) {
        return kInvalidSession;
    }
    User& user = users_[sessions_[session]];
    if (user.password != currentPassword) {
        return kWrongPassword;
    }
    if (newPassword == currentPassword) {
        return kSamePassword;
    }
    user.password = newPassword;
    return kesto::kNoError;
}

bool UserManager::IsUserOfType(SessionId session, const kesto::UserType& type)
{
    return IsUserOfType(session, std::set<kesto::UserType>{type});
}

bool UserManager::IsUserOfType(SessionId session, const std::set<kesto::UserType>& types)
{
    const User* user = FindSessionUser(session);
    return user != nullptr && types.count(user->type) != 0;
}

int UserManager::GetLoginAvailability() const
{
    return loggedIn_.empty() ? 1 : 2;
}

int UserManager::GetLogoutAvailability() const
{
    return loggedIn_.empty() ? 2 : 1;
}

bool UserManager::IsLoggedIn(SessionId session) const
{
    return loggedIn_.count(session) != 0;
}

}  // namespace korvan::user
