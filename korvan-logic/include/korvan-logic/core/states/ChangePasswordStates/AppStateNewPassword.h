#pragma once

#include <memory>
#include <string>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"

namespace korvan::core {

class StateDomainChangePassword;

// Keyboard entry of the new password, judged by the operators' password policy
// and the common-password list as they are set when the state is built.
class AppStateNewPassword : public AppStateOf<AppStateNewPassword, StateDomainChangePassword, AppStateKeyboardInput> {
public:
    static constexpr const char* kName = "WaitForNewPassword";

    AppStateNewPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                        const std::string& currentPassword);
    ~AppStateNewPassword() override;

    void OnEnter() override;
    void OnExit() override;
    void OnKeyboardInputComplete(const std::string& text) override;
    void OnPowerButtonPressed() override;

private:
    bool IsAccepted(const std::string& password) const;

    int policyLevel_ = 0;
    bool preventCommonPasswords_ = true;
    std::string currentPassword_;
};

}  // namespace korvan::core
