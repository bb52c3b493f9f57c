#pragma once

#include <map>
#include <memory>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/user/IUserManager.h"

namespace korvan::user {

// Stand-in until user management is built: knows the names of sessions it is
// told about and carries the login and logout signals.
class UserManager : public IUserManager {
public:
    explicit UserManager(std::shared_ptr<kesto::IMainloop> mainloop);

    kesto::Signal<SessionId> UserLoggedIn;
    kesto::Signal<SessionId> UserLoggedOut;

    std::optional<std::pair<std::string, std::string>> GetUserFullName(SessionId session) override;

    // Records the name of the user behind a session.
    void SetSessionUser(SessionId session, const std::string& firstName, const std::string& lastName);

private:
    std::map<SessionId, std::pair<std::string, std::string>> names_;
};

}  // namespace korvan::user
