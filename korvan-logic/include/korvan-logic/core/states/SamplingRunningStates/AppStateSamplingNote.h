#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/Types.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/util/Timer.h"

namespace korvan {
namespace gas {
class ISimpleHeadController;
}
namespace local_ui {
class SamplingNoteScreen;
}
}  // namespace korvan

namespace korvan::core {

class StateDomainSamplingRunning;

// The operator gives the reason for a cancelled run or a run reported as
// failed, choosing one of five notes whose wording lives only in the message
// catalogue. The run goes on to "SamplingDone" once a note is confirmed and
// the head has been seen stopped, whichever comes last; a head still measuring
// is asked to cancel at every tick. There is no way out without a note, and
// the power button does nothing here.
//
// The run has ended, so an error or head error arriving now is kept with the
// run and acted on once the run is archived.
class AppStateSamplingNote : public AppStateGas {
public:
    static constexpr const char* kName = "SamplingNote";
    static constexpr int kNoteCount = 5;
    static constexpr std::chrono::milliseconds kTickPeriod{100};
    // Polls in a row that got no head state before the link counts as dead.
    static constexpr int kDeadLinkPolls = 10;

    using Note = std::pair<std::string, std::string>;  // label shown, value stored

    AppStateSamplingNote(std::shared_ptr<AppComponents> components, StateDomainSamplingRunning* domain,
                         std::unique_ptr<WritableSamplingStatus>& status);
    ~AppStateSamplingNote() override;

    void OnEnter() override;
    void OnExit() override;
    void OnPowerButtonPressed() override;
    void OnError(kesto::ErrorCode code) override;
    void OnHeadError(const gas::Exception& exception) override;

    void OnNoteConfirmed();
    void OnTick(kesto::Duration elapsed);

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }
    bool IsHeadReady() const { return headReady_; }
    bool IsTicking() const { return tickTimer_.IsRunning(); }

private:
    void ExitThisState();
    void LeaveForDone();

    StateDomainSamplingRunning* owner_;
    std::unique_ptr<WritableSamplingStatus>& status_;
    std::vector<std::shared_ptr<Note>> notes_;
    std::shared_ptr<local_ui::SamplingNoteScreen> noteScreen_;
    util::Timer tickTimer_;
    std::shared_ptr<gas::ISimpleHeadController> head_;
    bool confirmed_ = false;
    bool headReady_ = false;
    int failedPolls_ = 0;
};

}  // namespace korvan::core
