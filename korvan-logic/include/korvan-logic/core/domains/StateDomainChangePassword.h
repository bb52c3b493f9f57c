#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Subroutine in which the user of a login session changes the password.
class StateDomainChangePassword : public StateDomainSubroutine {
public:
    static constexpr const char* kName = "ChangePassword";

    StateDomainChangePassword(std::shared_ptr<AppComponents> components, AppController* controller,
                              user::SessionId session);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateEnterCurrentPassword();
    void ChangeToStateNewPassword(const std::string& currentPassword);
    void ChangeToStateConfirmNewPassword(const std::string& currentPassword, const std::string& newPassword);
    void ChangeToStateIncorrectPassword();
    // The message states keep the current password to go back to the new-password state.
    void ChangeToStateNoncompliantPassword(const std::string& currentPassword);
    void ChangeToStateIncorrectConfirmedPassword(const std::string& currentPassword);
    void ChangeToStatePasswordChangedSuccessfully();
    // Too many wrong current passwords blocked the user.
    void ChangeToStateUserBlocked();

    user::SessionId GetSession() const { return session_; }

private:
    user::SessionId session_;
};

}  // namespace korvan::core
