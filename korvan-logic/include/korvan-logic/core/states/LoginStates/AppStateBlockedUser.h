#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainLogin;

// The user name was refused: "USER IS BLOCKED" for a blocked user, "INVALID
// USERNAME ENTERED" for every other refusal. "RETRY" and the power button ask
// for the name again, "CANCEL" starts over at the application start.
class AppStateBlockedUser : public AppStateOf<AppStateBlockedUser, StateDomainLogin> {
public:
    static constexpr const char* kName = "InvalidOrBlockedUser";

    AppStateBlockedUser(std::shared_ptr<AppComponents> components, StateDomainLogin* domain, kesto::ErrorCode code);
    void OnEnter() override;
    void OnPowerButtonPressed() override;

private:
    kesto::ErrorCode code_;
    std::shared_ptr<local_ui::SvgScreenHandler> dialog_;
};

}  // namespace korvan::core
