#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Check of the instrument's timer against a stopwatch.
class StateDomainManualTimerCheck : public StateDomainRegular {
public:
    static constexpr const char* kName = "ManualTimerCheck";

    StateDomainManualTimerCheck(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateCountDownToStartManualTimerCheck();
    void ChangeToStateCountDownManualTimerCheck();
    // Reads the tolerance anew each time.
    void ChangeToStateConcludeManualTimerCheck(float measuredSeconds);
};

}  // namespace korvan::core
