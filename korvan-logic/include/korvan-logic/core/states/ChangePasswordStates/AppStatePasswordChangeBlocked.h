#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainChangePassword;

// "USER IS BLOCKED": too many wrong current passwords. Both buttons and the
// power button lead to the application start. The blocked user's session ends
// when the dialog is left: ending it earlier would let the domain below react
// to the log-out and take the dialog away before it is read.
class AppStatePasswordChangeBlocked : public AppStateOf<AppStatePasswordChangeBlocked, StateDomainChangePassword> {
public:
    static constexpr const char* kName = "UserBlocked";

    AppStatePasswordChangeBlocked(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain);
    ~AppStatePasswordChangeBlocked() override;
    void OnEnter() override;
    void OnExit() override;
    void OnPowerButtonPressed() override;
    bool HoldsLogin() const override { return false; }

private:
    void EndSession();

    std::shared_ptr<local_ui::SvgScreenHandler> dialog_;
    // Kept here: the domain may be gone already when the state is destroyed.
    user::SessionId session_;
};

}  // namespace korvan::core
