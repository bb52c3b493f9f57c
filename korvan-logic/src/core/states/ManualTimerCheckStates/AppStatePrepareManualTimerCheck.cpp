/*
 * Shows the start screen and, once it is confirmed, changes to the count-down to the start;
 * nothing is timed or audited yet.
 */
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStatePrepareManualTimerCheck.h"

#include <sigc++/adaptors/hide.h>

#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

void AppStatePrepareManualTimerCheck::OnEnter()
{
    ShowStateScreen();
}

void AppStatePrepareManualTimerCheck::ShowStateScreen()
{
    // Without a screen nothing is drawn and no start can be confirmed here.
    if (screen_) {
        screen_->ShowStartManualTimerCheckScreen(
            sigc::hide(sigc::mem_fun(*this, &AppStatePrepareManualTimerCheck::StartCountDown)));
    }
}

void AppStatePrepareManualTimerCheck::StartCountDown()
{
    GetDomain().ChangeToStateCountDownToStartManualTimerCheck();
}

}  // namespace korvan::core
