/*
 * Marks the leak test as running in the head's record, then starts the run at once or, in an
 * interactive domain, asks about the lid first. The screen button and the web confirm through the
 * same StartRun, whose flag tells OnExit to leave the running record to the run.
 */
#include "korvan-logic/core/states/LeakTestStates/AppStatePrepareLeakTest.h"

#include <sigc++/adaptors/hide.h>

#include <limits>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

void AppStatePrepareLeakTest::OnEnter()
{
    if (const auto head = components_->GetSimpleHeadController()) {
        // NaN marks that there is no mean pressure yet.
        head->SetLeakTestResult({gas::LeakTestStatus::Running, std::numeric_limits<float>::quiet_NaN()});
    }
    if (!GetDomain().IsInteractive()) {
        StartRun();
        return;
    }
    ShowStateScreen();
}

void AppStatePrepareLeakTest::OnExit()
{
    if (runRequested_) {
        return;
    }
    // No run follows: a record left "running" would tell the web so for ever.
    const auto head = components_->GetSimpleHeadController();
    if (head) {
        const auto record = head->GetLeakTestResult();
        if (record && record->status == gas::LeakTestStatus::Running) {
            head->ClearLeakTestResult();
        }
    }
}

void AppStatePrepareLeakTest::OnWebConfirmDialog()
{
    StartRun();
}

void AppStatePrepareLeakTest::ShowStateScreen()
{
    if (screen_) {
        screen_->ShowLidAndDustCoverMountedScreen(
            sigc::hide(sigc::mem_fun(*this, &AppStatePrepareLeakTest::StartRun)));
    }
}

void AppStatePrepareLeakTest::StartRun()
{
    // Must be set before the change: OnExit reads it and would otherwise clear the record the run
    // still needs.
    runRequested_ = true;
    GetDomain().ChangeToStateRunLeakTest();
}

}  // namespace korvan::core
