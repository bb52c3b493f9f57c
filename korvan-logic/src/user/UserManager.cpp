#include "korvan-logic/user/UserManager.h"

#include <utility>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/MemoryJsonFile.h"
#include "korvan-logic/user/PasswordRules.h"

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
    if (configuration_) {
        SetPasswordPatterns(configuration_->GetEasyPasswordValidationRegexPattern(),
                            configuration_->GetMediumPasswordValidationRegexPattern(),
                            configuration_->GetSecurePasswordValidationRegexPattern());
    }
    if (commonPasswords_) {
        LoadCommonPasswords(commonPasswords_->GetJson());
    }
    localStore_ = std::make_shared<LocalUserStore>(
        localUserList_ ? std::shared_ptr<kesto::IJsonFile>(localUserList_) : std::make_shared<MemoryJsonFile>(),
        settings_, sigc::slot<void()>());
}

UserManager::UserManager(std::shared_ptr<kesto::IMainloop> mainloop,
                         std::shared_ptr<core::GlobalStatus> globalStatus) :
    UserLoggedIn(mainloop),
    UserLoggedOut(mainloop),
    LoggedOut(mainloop),
    globalStatus_(std::move(globalStatus)),
    localStore_(std::make_shared<LocalUserStore>(std::make_shared<MemoryJsonFile>(), nullptr, sigc::slot<void()>()))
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
    return localStore_->GetSiteId();
}

std::optional<kesto::UserName> UserManager::GetFullName(SessionId session)
{
    const auto found = names_.find(session);
    if (found != names_.end()) {
        return found->second;
    }
    if (const auto user = localStore_->GetUser(SessionUserName(session))) {
        return user->GetFullName();
    }
    return std::nullopt;
}

std::optional<kesto::UserType> UserManager::GetUserType(SessionId session)
{
    if (const auto user = localStore_->GetUser(SessionUserName(session))) {
        return user->GetUserType();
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

kesto::ErrorCode UserManager::AddUser(const std::string& userName, const std::string& password,
                                      kesto::UserType type, const std::string& firstName,
                                      const std::string& lastName)
{
    return localStore_->AddUser(userName, firstName.empty() ? userName : firstName,
                                lastName.empty() ? userName : lastName, type, kesto::UserStatus::kActive, password, 0,
                                std::nullopt, {});
}

kesto::ErrorCode UserManager::OpenLoginSession(SessionId* session, const std::string& userName)
{
    if (session == nullptr) {
        return kInvalidSession;
    }
    *session = 0;
    if (!localStore_->DoesUserExist(userName)) {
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

std::string UserManager::SessionUserName(SessionId session) const
{
    const auto name = sessions_.find(session);
    return name == sessions_.end() ? std::string() : name->second;
}

kesto::ErrorCode UserManager::LogIn(SessionId session, const std::string& password)
{
    const std::string name = SessionUserName(session);
    if (name.empty() || !localStore_->DoesUserExist(name)) {
        return kInvalidSession;
    }
    if (loggedIn_.count(session) != 0) {
        return kAlreadyLoggedIn;
    }
    if (!localStore_->IsPasswordCorrect(name, password)) {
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
    const std::string name = SessionUserName(session);
    if (name.empty() || !localStore_->DoesUserExist(name)) {
        return kInvalidSession;
    }
    if (!localStore_->IsPasswordCorrect(name, currentPassword)) {
        return kWrongPassword;
    }
    if (newPassword == currentPassword) {
        return kSamePassword;
    }
    return localStore_->SetPassword(name, newPassword);
}

bool UserManager::IsUserOfType(SessionId session, const kesto::UserType& type)
{
    return IsUserOfType(session, std::set<kesto::UserType>{type});
}

bool UserManager::IsUserOfType(SessionId session, const std::set<kesto::UserType>& types)
{
    return localStore_->IsUserOfType(SessionUserName(session), types);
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
