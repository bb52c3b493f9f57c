#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainChangePassword;

// Stand-in until the password-change states are built: shows the empty screen.
class AppStatePasswordChangedSuccessfully : public AppState {
public:
    static constexpr const char* kName = "PasswordChangedSuccessfully";

    AppStatePasswordChangedSuccessfully(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
