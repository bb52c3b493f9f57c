/*
 * Gives the states of the timer check their common abort dialog and audit row. NO closes the
 * dialog; YES audits the abort and goes back to the menu.
 */
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateManualTimeCheckAbortBase.h"

#include <sigc++/adaptors/hide.h>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"

namespace korvan::core {

AppStateManualTimeCheckAbortBase::AppStateManualTimeCheckAbortBase() = default;

AppStateManualTimeCheckAbortBase::~AppStateManualTimeCheckAbortBase() = default;

std::shared_ptr<local_ui::SvgScreenHandler> AppStateManualTimeCheckAbortBase::OpenAbortDialog()
{
    // The builder's first slot is the right button (NO), the second the left one (YES).
    return screen_->ShowAbortTimeCheckerDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateManualTimeCheckAbortBase::CloseAbortDialog)),
        sigc::hide(sigc::mem_fun(*this, &AppStateManualTimeCheckAbortBase::AbortManualTimerCheck)));
}

void AppStateManualTimeCheckAbortBase::Audit(const std::string& outcome)
{
    // The audit writer and the report store are independent: without a writer the procedure is
    // still ended in the store.
    if (audit_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryTechnical, kAuditMessage, outcome);
    }
    // Its outcome is its end, whatever screen follows.
    if (const auto store = components_->GetReportStore()) {
        store->EndProcedure(report::IReportStore::Procedure::kTimerCheck);
    }
}

void AppStateManualTimeCheckAbortBase::AbortManualTimerCheck()
{
    // An abort needs the open dialog. Called without it, this acts as a press of the power button,
    // so nothing is aborted unconfirmed.
    if (!IsAbortDialogShown()) {
        OnPowerButtonPressed();
        return;
    }
    // A second YES before the menu takes over must not write another row.
    if (aborted_) {
        return;
    }
    aborted_ = true;
    Audit("Manual timer check aborted");
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
