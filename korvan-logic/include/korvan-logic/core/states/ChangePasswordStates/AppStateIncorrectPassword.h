#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainChangePassword;

// "PASSWORD IS INCORRECT" for the current password: "RETRY" and the power
// button ask for it again, "CANCEL" returns to the domain that asked for the change.
class AppStateIncorrectPassword : public AppStateOf<AppStateIncorrectPassword, StateDomainChangePassword> {
public:
    static constexpr const char* kName = "IncorrectPassword";

    using AppStateOf::AppStateOf;
    void OnEnter() override;
    void OnPowerButtonPressed() override;

private:
    std::shared_ptr<local_ui::SvgScreenHandler> dialog_;
};

}  // namespace korvan::core
