#pragma once

#include <memory>
#include <string>

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainChangePassword;

// The new password breaks the password rules or equals the current one. "RETRY" asks for the new password again, "CANCEL" and the power button
// lead to the menu.
class AppStateNoncompliantPassword : public AppStateOf<AppStateNoncompliantPassword, StateDomainChangePassword> {
public:
    static constexpr const char* kName = "PasswordIsNotCompliant";

    AppStateNoncompliantPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                 const std::string& currentPassword);
    ~AppStateNoncompliantPassword() override;
    void OnEnter() override;

private:
    std::string currentPassword_;
    std::shared_ptr<local_ui::SvgScreenHandler> dialog_;
};

}  // namespace korvan::core
