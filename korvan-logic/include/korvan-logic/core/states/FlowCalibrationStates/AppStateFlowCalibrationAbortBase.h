#pragma once

#include <memory>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/mixins/AppStateAbortDialog.h"

namespace korvan {
namespace gas {
class ProcedureBase;
}
}  // namespace korvan

namespace korvan::core {

class StateDomainFlowCalibration;

// The abort dialog of a flow calibration point: the power button opens "DO YOU
// REALLY WANT TO ABORT THE CALIBRATION?", pressing it again or NO closes it and
// shows the state's own screen, YES audits the abort, stops the procedure the
// state runs (blower and sampling) and returns to the menu. The dialog belongs
// to the domain, so no state of the run draws over it; the domain closes it when
// the run moves on to its next state, whose buttons then work. While the head
// is still starting its blower it cannot be told to stop, so the dialog offers
// YES only once the blower runs. A mixin: the AppState part is bound first
// (AppStateOf).
class AppStateFlowCalibrationAbortBase : public AppStateAbortDialog {
public:
    static constexpr const char* kYesLayer = "$[RightButton]";
    static constexpr std::chrono::milliseconds kYesCheckPeriod{250};

    ~AppStateFlowCalibrationAbortBase() override;

protected:
    AppStateFlowCalibrationAbortBase();

    // The run states hand over the procedure an abort stops.
    void SetAbortedProcedure(std::shared_ptr<gas::ProcedureBase> procedure) { procedure_ = std::move(procedure); }
    StateDomainFlowCalibration& FlowDomain() const;
    // YES, also the ABORT of the expired-anemometer dialog.
    void AbortCalibration();

private:
    std::shared_ptr<local_ui::SvgScreenHandler> OpenAbortDialog() override;
    std::shared_ptr<local_ui::SvgScreenHandler> GetAbortDialog() const override;
    void KeepAbortDialog(std::shared_ptr<local_ui::SvgScreenHandler> dialog) override;
    void OnAbortDialogOpened(local_ui::SvgScreenHandler& dialog) override;
    void OnAbortDialogClosed() override { yesTimer_.reset(); }
    bool IsHeadStarting() const;
    bool ShowYesOnceBlowing();

    std::shared_ptr<gas::ProcedureBase> procedure_;
    std::unique_ptr<kesto::ITimerTask> yesTimer_;
};

}  // namespace korvan::core
