#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

// Shows the leak test's outcome until OK, the power button or the web's
// acknowledgement (which presses the power button) returns to the menu. Only a
// record that says "passed" shows success; the mean pressure is for the web.
// The test is over: the result holds no login, and a web login is taken with
// the result staying on screen.
class AppStateShowLeakTestResult
    : public AppStateOf<AppStateShowLeakTestResult, StateDomainLeakTest, AppStateGas, AppStateLoginAllowed> {
public:
    // The web's acknowledgement compares the current state's name with this.
    static constexpr const char* kName = "ShowLeakTestResult";

    using AppStateOf::AppStateOf;
    void OnEnter() override;
    void OnPowerButtonPressed() override;
    bool HoldsLogin() const override { return false; }
    void InitScreen() override;
    void OnWebLoggedIn() override {}

private:
    std::shared_ptr<local_ui::SvgScreenHandler> resultScreen_;
};

}  // namespace korvan::core
