#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainChangePassword;

// Stand-in until the password-change states are built: shows the empty screen.
class AppStateNoncompliantPassword : public AppState {
public:
    static constexpr const char* kName = "NoncompliantPassword";

    AppStateNoncompliantPassword(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain,
                                 const std::string& currentPassword);
    void OnEnter() override;
};

}  // namespace korvan::core
