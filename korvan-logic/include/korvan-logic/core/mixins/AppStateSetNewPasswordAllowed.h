#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"

namespace korvan::user {
class UserManager;
}

namespace korvan::core {

// Lets the web change a user's password while the state is shown; the
// instrument then goes to the menu, whether the change succeeded or not.
class AppStateSetNewPasswordAllowed : public virtual AppState {
public:
    ~AppStateSetNewPasswordAllowed() override;

    kesto::ErrorCode OnWebSetNewPassword(user::SessionId session, const std::string& currentPassword,
                                         const std::string& newPassword) override;

protected:
    // Takes the components from the bound AppState.
    AppStateSetNewPasswordAllowed();
    explicit AppStateSetNewPasswordAllowed(const std::shared_ptr<AppComponents>& components);

    std::shared_ptr<user::UserManager> passwordUserManager_;
};

}  // namespace korvan::core
