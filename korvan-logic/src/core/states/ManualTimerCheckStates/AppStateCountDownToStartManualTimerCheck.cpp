/*
 * Initialises the head, then counts down to the start of the timed period. Entering only hands
 * over to the initialisation subroutine; the count-down and its screen begin on re-entry, and its
 * end changes to the state that does the timing.
 */
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateCountDownToStartManualTimerCheck.h"

#include <sigc++/adaptors/hide.h>

#include <chrono>
#include <utility>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {
namespace {

constexpr unsigned kDefaultStartCountdownSeconds = 10;

kesto::Duration StartCountdown(const std::shared_ptr<settings::Configurations>& configurations)
{
    return std::chrono::seconds(configurations ? configurations->GetManualTimerCheck().GetStartCountdown()
                                               : kDefaultStartCountdownSeconds);
}

}  // namespace

AppStateCountDownToStartManualTimerCheck::AppStateCountDownToStartManualTimerCheck(
    std::shared_ptr<AppComponents> components, StateDomainManualTimerCheck* domain) :
    AppStateOf(components, domain),
    countDown_(components->GetMainloop(), StartCountdown(configurations_))
{
}

void AppStateCountDownToStartManualTimerCheck::OnEnter()
{
    // Nothing is counted yet, so the time the head takes to initialise is not taken off the
    // count-down.
    domain_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateCountDownToStartManualTimerCheck::OnReEnter()
{
    // Start comes before the screen, which asks for the remaining time counted from the moment set
    // here. Each re-entry begins again with the full duration.
    countDown_.Start([this](kesto::Duration remaining) { return OnCountDownTick(remaining); },
                     [this] { GetDomain().ChangeToStateCountDownManualTimerCheck(); });
    ShowStateScreen();
}

bool AppStateCountDownToStartManualTimerCheck::OnCountDownTick(kesto::Duration remaining)
{
    // An open abort dialog pauses the drawing only; the timed period still starts when the
    // count-down runs out.
    if (!IsAbortDialogShown() && screen_) {
        screen_->UpdateProgressScreen(countDown_.GetDuration(), remaining, 0);
    }
    return true;
}

void AppStateCountDownToStartManualTimerCheck::ShowStateScreen()
{
    if (screen_) {
        screen_->ShowCountDownToStartScreen(
            countDown_.GetRemaining(),
            sigc::hide(sigc::mem_fun(*this, &AppStateCountDownToStartManualTimerCheck::OnPowerButtonPressed)));
    }
}

}  // namespace korvan::core
