#pragma once

#include <memory>
#include <string>

#include "korvan-logic/core/mixins/AppStateAbortDialog.h"

namespace korvan::core {

// The abort dialog of the manual timer check: the power button opens "DO YOU
// REALLY WANT TO ABORT THE TIME CHECKER?" (YES left, NO right); pressing it
// again or NO closes it and shows the state's own screen; YES audits the abort
// and returns to the menu. The count-downs go on counting while it is open but
// do not draw. Every audit row of the check is "Manual timer check" with the
// outcome as its parameter. A mixin: the AppState part is bound first (AppStateOf).
class AppStateManualTimeCheckAbortBase : public AppStateAbortDialog {
public:
    static constexpr const char* kAuditMessage = "Manual timer check";

    ~AppStateManualTimeCheckAbortBase() override;

protected:
    AppStateManualTimeCheckAbortBase();

    void Audit(const std::string& outcome);

private:
    std::shared_ptr<local_ui::SvgScreenHandler> OpenAbortDialog() override;
    bool IgnoresPowerButton() const override { return aborted_; }
    void AbortManualTimerCheck();

    // YES was taken: the change to the menu is under way.
    bool aborted_ = false;
};

}  // namespace korvan::core
