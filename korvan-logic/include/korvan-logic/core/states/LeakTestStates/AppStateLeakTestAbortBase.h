#pragma once

#include <memory>

#include "korvan-logic/core/mixins/AppStateAbortDialog.h"

namespace korvan::core {

// The abort dialog of the leak test's preparation and run: the power button (and
// the run's Cancel key) opens "DO YOU REALLY WANT TO ABORT THE LEAK TEST?",
// pressing it again or NO closes it and shows the state's own screen, YES audits
// the abort and returns to the menu. While the head is still starting its blower
// the dialog opens without YES; the run shows YES once the blower runs, so the
// head is never left half-started. Timers of the state keep running while the
// dialog is open. A mixin: the AppState part is bound first (AppStateOf).
class AppStateLeakTestAbortBase : public AppStateAbortDialog {
public:
    static constexpr const char* kYesLayer = "$[RightButton]";

    ~AppStateLeakTestAbortBase() override;

    bool IsAbortYesHidden() const { return yesHidden_; }

protected:
    AppStateLeakTestAbortBase();

    // The run's tick: once the blower runs, the dialog gets its YES back.
    void ShowAbortYesWhenBlowing();

private:
    std::shared_ptr<local_ui::SvgScreenHandler> OpenAbortDialog() override;
    void OnAbortDialogOpened(local_ui::SvgScreenHandler& dialog) override;
    void OnAbortDialogClosed() override { yesHidden_ = false; }
    void AbortLeakTest();

    bool yesHidden_ = false;
};

}  // namespace korvan::core
