/*
 * Shows the password-changed notice for a limited time and then goes to the menu. OnEnter() draws
 * the screen and starts a timer whose callback changes the domain; the power button takes the same
 * way without waiting.
 */
#include "korvan-logic/core/states/ChangePasswordStates/AppStatePasswordChangedSuccessfully.h"

#include <chrono>
#include <utility>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {

AppStatePasswordChangedSuccessfully::AppStatePasswordChangedSuccessfully(std::shared_ptr<AppComponents> components,
                                                                         StateDomainChangePassword* domain) :
    AppStateOf(std::move(components), domain)
{
}

AppStatePasswordChangedSuccessfully::~AppStatePasswordChangedSuccessfully() = default;

void AppStatePasswordChangedSuccessfully::OnEnter()
{
    if (screen_) {
        screen_->ShowPasswordChangedScreen();
    }
    // Without configurations the notice stands for 1500 ms.
    const unsigned milliseconds =
        configurations_ ? configurations_->GetLocalUI().GetPasswordChangedInfoDurationMs() : 1500U;
    const auto mainloop = components_->GetMainloop();
    // With no main loop there is no timer to end the notice, so the menu follows at once.
    if (!mainloop) {
        domain_->ChangeToDomainMenuScreen();
        return;
    }
    noticeTimer_ = mainloop->CreateTimerTask(
        [this] {
            domain_->ChangeToDomainMenuScreen();
            // False keeps the timer from repeating.
            return false;
        },
        std::chrono::milliseconds(milliseconds));
}

void AppStatePasswordChangedSuccessfully::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
