/*
 * Shows the outcome kept in the head's record: success for a passed one, failure for a failed one
 * and also when there is no record or no head. The screen's button and the power button both lead
 * back to the menu.
 */
#include "korvan-logic/core/states/LeakTestStates/AppStateShowLeakTestResult.h"

#include <libintl.h>
#include <sigc++/adaptors/hide.h>

#include <string>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

void AppStateShowLeakTestResult::OnEnter()
{
    InitScreen();
}

void AppStateShowLeakTestResult::InitScreen()
{
    const auto head = components_->GetSimpleHeadController();
    const auto record = head ? head->GetLeakTestResult() : std::nullopt;
    const bool passed = record && record->status == gas::LeakTestStatus::Passed;
    const std::string text = passed ? "LEAK TEST COMPLETED SUCCESSFULLY" : "LEAK TEST FAILED";
    if (!screen_) {
        return;
    }
    // gettext returns its argument when it finds no translation; the temporary strings live until
    // this call ends, so the pointers hold.
    resultScreen_ = screen_->ShowTextOkInfoScreen(
        gettext(("PRE: " + text).c_str()), gettext(text.c_str()), gettext(("POST: " + text).c_str()),
        sigc::hide(sigc::mem_fun(*this, &AppStateShowLeakTestResult::OnPowerButtonPressed)));
    if (resultScreen_) {
        resultScreen_->ShowLayer("$[Button]");
        resultScreen_->Update();
    }
}

void AppStateShowLeakTestResult::OnPowerButtonPressed()
{
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
