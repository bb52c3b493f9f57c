#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainManualTimerCheck;

// Stand-in until the manual timer check states are built: shows the empty screen.
class AppStateConcludeManualTimerCheck : public AppState {
public:
    static constexpr const char* kName = "ConcludeManualTimerCheck";

    AppStateConcludeManualTimerCheck(std::shared_ptr<AppComponents> components, StateDomainManualTimerCheck* domain,
                                     float measuredSeconds, float tolerancePercent);
    void OnEnter() override;
    float GetMeasuredSeconds() const { return measuredSeconds_; }
    float GetTolerancePercent() const { return tolerancePercent_; }

private:
    float measuredSeconds_;
    float tolerancePercent_;
};

}  // namespace korvan::core
