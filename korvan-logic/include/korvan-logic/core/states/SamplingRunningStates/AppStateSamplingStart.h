#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan {
class ISamplingArchive;
namespace gas {
class ISimpleHeadController;
}
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

class StateDomainSamplingRunning;

// Starts one cycle of a run on the head: makes sure the head is on, writes the
// "Start Sampling" entry, starts the run (first cycle) or counts the next SQS
// cycle, and hands over to the progress state once the head has accepted. A
// run that cannot be recorded (its start not kept, or an entry of it lost)
// fails with "The instrument has no memory left" before the head starts. It
// shows nothing of its own; the screen before it stays until the progress
// screen replaces it.
class AppStateSamplingStart : public AppStateGas {
public:
    static constexpr const char* kName = "SamplingStart";

    AppStateSamplingStart(std::shared_ptr<AppComponents> components, StateDomainSamplingRunning* domain,
                          std::unique_ptr<WritableSamplingStatus>& status);
    ~AppStateSamplingStart() override;

    // Powers the head up first; the start itself runs in OnReEnter, at once when
    // the head is already on.
    void OnEnter() override;
    void OnReEnter() override;
    // The head is being started: the power button does nothing meanwhile.
    void OnPowerButtonPressed() override {}
    bool IsSimpleHeadInUse() const override { return true; }
    bool AllowsStatusBarUpdate() const override { return statusBarUpdates_; }
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }

private:
    StateDomainSamplingRunning* owner_;
    std::shared_ptr<report::IAudittrailWriter> audit_;
    std::shared_ptr<ISamplingArchive> archive_;
    std::shared_ptr<gas::ISimpleHeadController> head_;
    std::unique_ptr<WritableSamplingStatus>& status_;
    bool statusBarUpdates_ = true;
};

}  // namespace korvan::core
