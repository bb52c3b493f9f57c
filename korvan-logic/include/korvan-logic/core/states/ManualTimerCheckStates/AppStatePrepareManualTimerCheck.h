#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateManualTimeCheckAbortBase.h"

namespace korvan::core {

// The first state of the manual timer check: asks "START THE MANUAL TIMER
// CHECK?"; OK leads to the count-down to the start.
class AppStatePrepareManualTimerCheck
    : public AppStateOf<AppStatePrepareManualTimerCheck, StateDomainManualTimerCheck,
                        AppStateManualTimeCheckAbortBase> {
public:
    static constexpr const char* kName = "AppStatePrepareManualTimerCheck";

    using AppStateOf::AppStateOf;
    void OnEnter() override;
    void ShowStateScreen() override;

private:
    void StartCountDown();
};

}  // namespace korvan::core
