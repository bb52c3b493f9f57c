#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateManualTimeCheckAbortBase.h"

#include <sigc++/adaptors/hide.h>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

AppStateManualTimeCheckAbortBase::AppStateManualTimeCheckAbortBase() : audit_(components_->GetAudittrailWriter()) {}

AppStateManualTimeCheckAbortBase::~AppStateManualTimeCheckAbortBase() = default;

void AppStateManualTimeCheckAbortBase::OnPowerButtonPressed()
{
    if (aborted_) {
        return;
    }
    if (abortDialog_) {
        CloseAbortDialog();
        return;
    }
    if (!screen_) {
        return;
    }
    // The builder's first slot is the right button (NO), the second the left one (YES).
    abortDialog_ = screen_->ShowAbortTimeCheckerDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateManualTimeCheckAbortBase::CloseAbortDialog)),
        sigc::hide(sigc::mem_fun(*this, &AppStateManualTimeCheckAbortBase::AbortManualTimerCheck)));
}

void AppStateManualTimeCheckAbortBase::Audit(const std::string& outcome)
{
    if (audit_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryTechnical, kAuditMessage, outcome);
    }
}

void AppStateManualTimeCheckAbortBase::AbortManualTimerCheck()
{
    if (!abortDialog_) {
        OnPowerButtonPressed();
        return;
    }
    if (aborted_) {
        return;
    }
    aborted_ = true;
    Audit("Manual timer check aborted");
    domain_->ChangeToDomainMenuScreen();
}

void AppStateManualTimeCheckAbortBase::CloseAbortDialog()
{
    abortDialog_.reset();
    ShowStateScreen();
}

}  // namespace korvan::core
