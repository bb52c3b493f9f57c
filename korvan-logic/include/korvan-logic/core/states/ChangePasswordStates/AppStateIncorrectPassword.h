#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainChangePassword;

// Stand-in until the password-change states are built: shows the empty screen.
class AppStateIncorrectPassword : public AppState {
public:
    static constexpr const char* kName = "IncorrectPassword";

    AppStateIncorrectPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
