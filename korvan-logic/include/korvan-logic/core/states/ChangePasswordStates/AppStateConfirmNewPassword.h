#pragma once

#include <memory>
#include <string>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"

namespace korvan {
namespace report {
class IAudittrailWriter;
}
namespace user {
class UserManager;
}
}  // namespace korvan

namespace korvan::core {

class StateDomainChangePassword;

// Keyboard entry of the new password once more; changes the password and, when
// the session came from a log-in with an expired password, logs it in.
class AppStateConfirmNewPassword
    : public AppStateOf<AppStateConfirmNewPassword, StateDomainChangePassword, AppStateKeyboardInput> {
public:
    static constexpr const char* kName = "WaitForNewPasswordConfirmation";
    static constexpr kesto::ErrorCode kPasswordViolatesConstraints = static_cast<kesto::ErrorCode>(10533);

    AppStateConfirmNewPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                               user::SessionId session, const std::string& currentPassword,
                               const std::string& newPassword);
    ~AppStateConfirmNewPassword() override;

    void OnEnter() override;
    void OnExit() override;
    void OnKeyboardInputComplete(const std::string& text) override;
    void OnPowerButtonPressed() override;
    user::SessionId GetSession() const { return session_; }

private:
    void Fail(kesto::ErrorCode code, const std::string& what);
    // Changes the password (and logs in after an expired one) once its hashes are made.
    void Change();

    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<report::IAudittrailWriter> audittrailWriter_;
    user::SessionId session_;
    std::string currentPassword_;
    std::string newPassword_;
    // Held while the hashes are made off the main loop; a result that comes
    // after the state was left finds it gone and is dropped.
    std::shared_ptr<int> asking_;
};

}  // namespace korvan::core
