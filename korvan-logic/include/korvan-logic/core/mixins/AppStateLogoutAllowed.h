#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"

namespace korvan::user {
class LoginService;
class UserManager;
}  // namespace korvan::user

namespace korvan::core {

// Lets a web session end its own login while the state is shown (the
// instrument's, when the session holds it), and answers the logout readiness
// query. No session ends another's login at the instrument.
class AppStateLogoutAllowed : public virtual AppState {
public:
    static constexpr kesto::ErrorCode kUserNotAllowed = static_cast<kesto::ErrorCode>(10427);

    ~AppStateLogoutAllowed() override;

    int GetLogoutReadyState() const override;
    kesto::ErrorCode OnWebLogOut(user::SessionId session) override;

protected:
    // Takes the components from the bound AppState.
    AppStateLogoutAllowed();
    explicit AppStateLogoutAllowed(const std::shared_ptr<AppComponents>& components);

    std::shared_ptr<user::UserManager> logoutUserManager_;
    std::shared_ptr<user::LoginService> logoutLoginService_;
};

}  // namespace korvan::core
