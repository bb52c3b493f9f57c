#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/core/mixins/AppStateProgress.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingRunningBase.h"

namespace korvan::core {

// Counts the run's initial delay down on the progress screen, then starts the
// head. An error or a cancel during the delay ends the run before the head is
// ever asked to do anything.
class AppStateSamplingDelay : public AppStateOf<AppStateSamplingDelay, StateDomainSamplingRunning, AppStateGas,
                                                AppStateProgress, AppStateSamplingRunningBase> {
public:
    static constexpr const char* kName = "SamplingDelay";

    using AppStateOf::AppStateOf;
    void OnEnter() override;
    bool UpdateScreen() override;
    void OnTimeElapsed() override;
    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return GetDomain().GetStatus(); }
    const std::shared_ptr<kesto::CountDown>& GetCountDown() const { return countDown_; }
};

}  // namespace korvan::core
