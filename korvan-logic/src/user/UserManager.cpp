#include "korvan-logic/user/UserManager.h"

namespace korvan::user {

UserManager::UserManager(std::shared_ptr<kesto::IMainloop> mainloop) :
    UserLoggedIn(mainloop),
    UserLoggedOut(mainloop)
{
}

std::optional<std::pair<std::string, std::string>> UserManager::GetUserFullName(SessionId session)
{
    const auto found = names_.find(session);
    if (found == names_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void UserManager::SetSessionUser(SessionId session, const std::string& firstName, const std::string& lastName)
{
    names_[session] = {firstName, lastName};
}

}  // namespace korvan::user
