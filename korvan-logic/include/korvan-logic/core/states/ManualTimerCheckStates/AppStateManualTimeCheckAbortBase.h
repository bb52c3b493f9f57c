#pragma once

#include <memory>
#include <string>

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

// The abort dialog of the manual timer check: the power button opens "DO YOU
// REALLY WANT TO ABORT THE TIME CHECKER?" (YES left, NO right); pressing it
// again or NO closes it and shows the state's own screen; YES audits the abort
// and returns to the menu. The count-downs go on counting while it is open but
// do not draw. Every audit row of the check is "Manual timer check" with the
// outcome as its parameter. A mixin: the AppState part is bound first (AppStateOf).
class AppStateManualTimeCheckAbortBase : public virtual AppState {
public:
    static constexpr const char* kAuditMessage = "Manual timer check";

    ~AppStateManualTimeCheckAbortBase() override;

    void OnPowerButtonPressed() override;
    // (Re)draws the state's own screen.
    virtual void ShowStateScreen() = 0;

    bool IsAbortDialogShown() const { return abortDialog_ != nullptr; }

protected:
    AppStateManualTimeCheckAbortBase();

    void Audit(const std::string& outcome);

    std::shared_ptr<report::IAudittrailWriter> audit_;

private:
    void AbortManualTimerCheck();
    void CloseAbortDialog();

    std::shared_ptr<local_ui::SvgScreenHandler> abortDialog_;
    // YES was taken: the change to the menu is under way.
    bool aborted_ = false;
};

}  // namespace korvan::core
