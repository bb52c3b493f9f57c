#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainLogin;

// Stand-in until the login states are built: shows the empty screen.
class AppStateBlockedUser : public AppState {
public:
    static constexpr const char* kName = "BlockedUser";

    AppStateBlockedUser(std::shared_ptr<AppComponents> components, StateDomainLogin* domain, kesto::ErrorCode code);
    void OnEnter() override;
};

}  // namespace korvan::core
