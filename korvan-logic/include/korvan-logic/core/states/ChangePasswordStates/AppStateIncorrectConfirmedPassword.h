#pragma once

#include <memory>
#include <string>

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainChangePassword;

// "NEW PASSWORD NOT CONFIRMED": the confirmation differed from the new password. "RETRY" asks for the new password again, "CANCEL" and the power button
// lead to the menu.
class AppStateIncorrectConfirmedPassword : public AppStateOf<AppStateIncorrectConfirmedPassword, StateDomainChangePassword> {
public:
    static constexpr const char* kName = "PasswordConfirmationFailed";

    AppStateIncorrectConfirmedPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                 const std::string& currentPassword);
    ~AppStateIncorrectConfirmedPassword() override;
    void OnEnter() override;

private:
    std::string currentPassword_;
    std::shared_ptr<local_ui::SvgScreenHandler> dialog_;
};

}  // namespace korvan::core
