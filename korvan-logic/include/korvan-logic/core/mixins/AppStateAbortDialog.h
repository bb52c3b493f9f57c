#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"

namespace korvan {
namespace local_ui {
class SvgScreenHandler;
}
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

// The abort dialog of a service procedure's states: the power button opens the
// procedure's "DO YOU REALLY WANT TO ABORT ...?" dialog, pressing it again (or
// its NO) closes it and shows the state's own screen again. What YES does,
// which button it is and whether it waits for the head is the procedure's own.
// A mixin: the AppState part is bound first (AppStateOf).
class AppStateAbortDialog : public virtual AppState {
public:
    ~AppStateAbortDialog() override;

    void OnPowerButtonPressed() override;
    // Shows the state's own screen again after the dialog.
    virtual void ShowStateScreen() = 0;

    bool IsAbortDialogShown() const { return GetAbortDialog() != nullptr; }

protected:
    AppStateAbortDialog();

    // Shows the procedure's dialog with its YES and NO bound; called with a screen.
    virtual std::shared_ptr<local_ui::SvgScreenHandler> OpenAbortDialog() = 0;
    // Where the open dialog is kept: in the state unless the procedure keeps it.
    virtual std::shared_ptr<local_ui::SvgScreenHandler> GetAbortDialog() const { return abortDialog_; }
    virtual void KeepAbortDialog(std::shared_ptr<local_ui::SvgScreenHandler> dialog)
    {
        abortDialog_ = std::move(dialog);
    }
    virtual void OnAbortDialogOpened(local_ui::SvgScreenHandler& /*dialog*/) {}
    virtual void OnAbortDialogClosed() {}
    // The power button does nothing while this holds (an abort under way).
    virtual bool IgnoresPowerButton() const { return false; }

    void CloseAbortDialog();

    std::shared_ptr<report::IAudittrailWriter> audit_;

private:
    std::shared_ptr<local_ui::SvgScreenHandler> abortDialog_;
};

}  // namespace korvan::core
