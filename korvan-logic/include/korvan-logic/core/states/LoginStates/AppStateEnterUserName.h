#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"

namespace korvan::core {

class StateDomainLogin;

// Keyboard entry of the user name, pre-filled with the last user who logged in
// at the instrument; opens a login session for the name. A browser may log in
// meanwhile.
class AppStateEnterUserName
    : public AppStateOf<AppStateEnterUserName, StateDomainLogin, AppStateKeyboardInput, AppStateLoginAllowed> {
public:
    static constexpr const char* kName = "AppStateEnterUserName";

    using AppStateOf::AppStateOf;
    void OnEnter() override;
    void OnExit() override;
    void OnKeyboardInputComplete(const std::string& name) override;
    void InitScreen() override;
};

}  // namespace korvan::core
