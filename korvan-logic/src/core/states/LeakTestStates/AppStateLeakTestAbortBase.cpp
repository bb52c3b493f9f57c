/*
 * Supplies the abort dialog that the leak test states share: NO closes it, YES writes an audit
 * entry and leaves for the menu. If the head is just starting up when the dialog opens, YES is
 * hidden, and periodic calls of ShowAbortYesWhenBlowing bring it back once the head reports that
 * it is calibrating.
 */
#include "korvan-logic/core/states/LeakTestStates/AppStateLeakTestAbortBase.h"

#include <sigc++/adaptors/hide.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

AppStateLeakTestAbortBase::AppStateLeakTestAbortBase() = default;

AppStateLeakTestAbortBase::~AppStateLeakTestAbortBase() = default;

std::shared_ptr<local_ui::SvgScreenHandler> AppStateLeakTestAbortBase::OpenAbortDialog()
{
    return screen_->ShowAbortLeakTestDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateLeakTestAbortBase::AbortLeakTest)),
        sigc::hide(sigc::mem_fun(*this, &AppStateLeakTestAbortBase::CloseAbortDialog)));
}

void AppStateLeakTestAbortBase::OnAbortDialogOpened(local_ui::SvgScreenHandler& dialog)
{
    const auto head = components_->GetSimpleHeadController();
    const auto headState = head ? head->GetSimpleHeadState() : std::nullopt;
    if (headState == gas::SimpleHeadState::StartCalibrating) {
        yesHidden_ = true;
        dialog.HideLayer(kYesLayer);
        dialog.Update();
    }
}

void AppStateLeakTestAbortBase::ShowAbortYesWhenBlowing()
{
    const auto dialog = GetAbortDialog();
    // yesHidden_ makes repeated calls cheap: the layer is redrawn once and not on every tick.
    if (!dialog || !yesHidden_) {
        return;
    }
    const auto head = components_->GetSimpleHeadController();
    // A head that cannot tell its state keeps YES hidden until the next tick.
    if (head && head->GetSimpleHeadState() == gas::SimpleHeadState::Calibrating) {
        dialog->ShowLayer(kYesLayer);
        dialog->Update();
        yesHidden_ = false;
    }
}

void AppStateLeakTestAbortBase::AbortLeakTest()
{
    // Written before the change, so it precedes the failure entry that the run state adds when it
    // is left.
    if (audit_) {
        audit_->Write(report::IAudittrailWriter::kCategoryTechnical, "Leak test was aborted by a user");
    }
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
