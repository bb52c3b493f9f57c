#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kesto-utils/CountDown.h"
#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/mixins/AppStateProgress.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingRunningBase.h"

namespace korvan::gas {
class ISimpleHeadCommands;
}

namespace korvan::core {

// Follows one cycle after the head has accepted the start: shows the expected
// sampling time, asks the head for its state every 250 ms until it has measured
// and stopped again, and collects the warnings the head reports meanwhile. Then
// on to the next SQS cycle's wait, or the run ends: with success, or failed when
// the head misbehaves, does not finish in time, an error is reported or the
// user cancels.
class AppStateSamplingProgress : public AppStateOf<AppStateSamplingProgress, StateDomainSamplingRunning, AppStateGas,
                                                   AppStateProgress, AppStateSamplingRunningBase> {
public:
    static constexpr const char* kName = "SamplingProgress";

    // Where the cycle stands.
    enum SamplingState : int {
        kMeasuring = 0,
        kWaitingForHead = 1,
        kComplete = 2,
        kFailed = 3,
    };

    // A head that has not finished by twice the expected time and a minute more
    // is taken as stuck.
    static constexpr std::chrono::seconds kFinishMargin{60};
    // How often the progress of a cycle is kept against a crash while the head
    // draws; at the end of a cycle it is kept at once.
    static constexpr std::chrono::seconds kProgressInterval{10};

    using AppStateOf::AppStateOf;
    ~AppStateSamplingProgress() override;

    void OnEnter() override;
    // A subroutine came over the run while the head was blowing: the cycle can
    // no longer be vouched for, so the head is stopped and the run aborted.
    void OnReEnter() override;
    void OnExit() override;
    bool UpdateScreen() override;
    // The head, not the count-down, ends a cycle.
    void OnTimeElapsed() override {}

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return GetDomain().GetStatus(); }
    const std::shared_ptr<kesto::WritableCountDown>& GetSamplingCountDown() const { return samplingCountDown_; }
    int GetSamplingState() const { return samplingState_; }

private:
    kesto::ErrorCode UpdateState();
    std::pair<kesto::ErrorCode, bool> IsSimpleHeadSampling();
    void GoToNextState();
    void OnWarnings(std::shared_ptr<std::vector<gas::Exception>> warnings);
    void RefreshScreen();
    void DisconnectWarnings();
    // Keeps the run's record with the volume drawn so far: the cycles before
    // this one and this one's share of its time, or all of it once drawn.
    void KeepProgress(bool cycleDrawn);

    int samplingState_ = kWaitingForHead;
    std::shared_ptr<kesto::WritableCountDown> samplingCountDown_ = std::make_shared<kesto::WritableCountDown>();
    std::shared_ptr<gas::ISimpleHeadCommands> commands_;
    std::optional<std::uint64_t> warningsKey_;
    // Monotonic seconds of the entry, and the time by which the head must be done.
    kesto::DateTime enteredAt_ = 0;
    std::chrono::seconds finishLimit_{0};
    kesto::DateTime progressKeptAt_ = 0;
};

}  // namespace korvan::core
