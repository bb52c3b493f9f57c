#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"

namespace korvan {
class WritableSamplingStatus;
namespace gas {
class ISimpleHeadController;
}
namespace local_ui {
class SvgScreenHandler;
}
}  // namespace korvan

namespace korvan::core {

class StateDomainSamplingRunning;

// What the timed states of a run share: the cancel dialog behind the power
// button and the Cancel key, and the recording of errors and head errors in the
// run's record, which the state acts on at its next screen tick. Keeps the head
// on and the status bar still while the run lasts.
class AppStateSamplingRunningBase : public virtual AppState {
public:
    ~AppStateSamplingRunningBase() override;

    void OnPowerButtonPressed() override;
    bool IsSimpleHeadInUse() const override { return true; }
    bool AllowsStatusBarUpdate() const override { return false; }
    void OnError(kesto::ErrorCode code) override;
    void OnHeadError(const gas::Exception& exception) override;

    void OnCancelConfirmed();
    void OnCancelDeclined();
    bool IsCancelDialogShown() const { return cancelDialog_ != nullptr; }

protected:
    // The AppState part is bound first (AppStateOf), to a running domain.
    AppStateSamplingRunningBase();

    // The domain's owning pointer: the record may leave for the done domain.
    const std::unique_ptr<WritableSamplingStatus>& status_;
    std::shared_ptr<gas::ISimpleHeadController> head_;
    StateDomainSamplingRunning* owner_;
    std::shared_ptr<local_ui::SvgScreenHandler> cancelDialog_;
};

}  // namespace korvan::core
