/*
 * Turns the power button into a toggle for an abort dialog. A press opens the dialog when none is
 * shown and closes it otherwise, after which the state's own screen is drawn again.
 */
#include "korvan-logic/core/mixins/AppStateAbortDialog.h"

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::core {

AppStateAbortDialog::AppStateAbortDialog() : AppState(), audit_(components_->GetAudittrailWriter()) {}

AppStateAbortDialog::~AppStateAbortDialog() = default;

void AppStateAbortDialog::OnPowerButtonPressed()
{
    if (IgnoresPowerButton()) {
        return;
    }
    if (IsAbortDialogShown()) {
        CloseAbortDialog();
        return;
    }
    if (!screen_) {
        return;
    }
    KeepAbortDialog(OpenAbortDialog());
    // Asked for again after storing, so the hook runs only if a dialog really exists.
    if (const auto dialog = GetAbortDialog()) {
        OnAbortDialogOpened(*dialog);
    }
}

void AppStateAbortDialog::CloseAbortDialog()
{
    KeepAbortDialog(nullptr);
    OnAbortDialogClosed();
    ShowStateScreen();
}

}  // namespace korvan::core
