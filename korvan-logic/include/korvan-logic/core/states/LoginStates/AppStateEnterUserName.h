#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainLogin;

// Stand-in until the login states are built: shows the empty screen.
class AppStateEnterUserName : public AppState {
public:
    static constexpr const char* kName = "EnterUserName";

    AppStateEnterUserName(std::shared_ptr<AppComponents> components, StateDomainLogin* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
