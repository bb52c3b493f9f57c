#pragma once

#include <memory>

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

private:
    void OnUserLookedUp(kesto::ErrorCode code, user::SessionId session);

    // Held while the user manager looks the name up (perhaps in the directory);
    // an answer that comes after the state was left finds it gone and is dropped.
    std::shared_ptr<int> asking_;
};

}  // namespace korvan::core
