#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"

namespace korvan::core {

class StateDomainLogin;

// Stand-in until the login states are built: shows the empty screen.
class AppStateEnterUserName : public AppStateOf<AppStateEnterUserName, StateDomainLogin, AppStateLoginAllowed> {
public:
    static constexpr const char* kName = "EnterUserName";
    using AppStateOf::AppStateOf;
    void OnEnter() override { InitScreen(); }
    void InitScreen() override { ShowEmptyScreen(); }
};

}  // namespace korvan::core
