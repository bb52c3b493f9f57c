#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateManualTimeCheckAbortBase.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/ManualTimerCheckCountDown.h"

namespace korvan::core {

// Powers the head up (subroutine), then counts down "StartCountdown" seconds
// ("ManualTimerCheck" section, default 10) on the "COUNT DOWN TO START" screen
// and hands over to the timed period.
class AppStateCountDownToStartManualTimerCheck
    : public AppStateOf<AppStateCountDownToStartManualTimerCheck, StateDomainManualTimerCheck,
                        AppStateManualTimeCheckAbortBase> {
public:
    static constexpr const char* kName = "AppStateCountDownToStartManualTimerCheck";

    AppStateCountDownToStartManualTimerCheck(std::shared_ptr<AppComponents> components,
                                             StateDomainManualTimerCheck* domain);
    void OnEnter() override;
    // The head is ready: the count-down starts (again).
    void OnReEnter() override;
    bool IsSimpleHeadInUse() const override { return true; }
    void ShowStateScreen() override;

    kesto::Duration GetDuration() const { return countDown_.GetDuration(); }

private:
    bool OnCountDownTick(kesto::Duration remaining);

    ManualTimerCheckCountDown countDown_;
};

}  // namespace korvan::core
