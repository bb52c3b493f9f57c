#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/mixins/AppStateProgress.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingRunningBase.h"

namespace korvan::core {

// Waits the run's inter-cycle delay between two cycles of an SQS run, showing
// which cycle has just ended, then starts the next one. The head is idle but
// still counted as in use, so it is not switched off between the cycles.
class AppStateSamplingSqsWait : public AppStateOf<AppStateSamplingSqsWait, StateDomainSamplingRunning, AppStateGas,
                                                  AppStateProgress, AppStateSamplingRunningBase> {
public:
    static constexpr const char* kName = "SamplingSqsWait";

    using AppStateOf::AppStateOf;
    // Always shows the screen, also for a wait of 0: the next cycle then starts
    // at the first tick.
    void OnEnter() override;
    bool UpdateScreen() override;
    void OnTimeElapsed() override;
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return GetDomain().GetStatus(); }
    const std::shared_ptr<kesto::CountDown>& GetCountDown() const { return countDown_; }
};

}  // namespace korvan::core
