#include "korvan-logic/user/UserManager.h"

#include <utility>

#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/user/ILoginService.h"

namespace korvan::user {

UserManager::UserManager(std::shared_ptr<kesto::IMainloop> mainloop,
                         std::shared_ptr<core::GlobalStatus> globalStatus) :
    UserLoggedIn(mainloop),
    UserLoggedOut(mainloop),
    globalStatus_(std::move(globalStatus))
{
}

std::optional<std::pair<std::string, std::string>> UserManager::GetUserFullName(SessionId session)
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

bool UserManager::IsUserOfType(SessionId session, kesto::UserType type)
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
