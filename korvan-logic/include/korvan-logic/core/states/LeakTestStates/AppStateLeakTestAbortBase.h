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

// The abort dialog of the leak test's preparation and run: the power button (and
// the run's Cancel key) opens "DO YOU REALLY WANT TO ABORT THE LEAK TEST?",
// pressing it again or NO closes it and shows the state's own screen, YES audits
// the abort and returns to the menu. While the head is still starting its blower
// the dialog opens without YES; the run shows YES once the blower runs, so the
// head is never left half-started. Timers of the state keep running while the
// dialog is open. A mixin: the AppState part is bound first (AppStateOf).
class AppStateLeakTestAbortBase : public virtual AppState {
public:
    static constexpr const char* kYesLayer = "$[RightButton]";

    ~AppStateLeakTestAbortBase() override;

    void OnPowerButtonPressed() override;
    // Shows the state's own screen again after the dialog.
    virtual void ShowStateScreen() = 0;

    bool IsAbortDialogShown() const { return abortDialog_ != nullptr; }
    bool IsAbortYesHidden() const { return yesHidden_; }

protected:
    AppStateLeakTestAbortBase();

    // The run's tick: once the blower runs, the dialog gets its YES back.
    void ShowAbortYesWhenBlowing();

    std::shared_ptr<report::IAudittrailWriter> audit_;

private:
    void AbortLeakTest();
    void CloseAbortDialog();

    std::shared_ptr<local_ui::SvgScreenHandler> abortDialog_;
    bool yesHidden_ = false;
};

}  // namespace korvan::core
