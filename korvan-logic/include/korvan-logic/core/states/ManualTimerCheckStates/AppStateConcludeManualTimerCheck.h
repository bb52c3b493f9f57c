#pragma once

#include <string>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateManualTimeCheckAbortBase.h"

namespace korvan::core {

// The end of the manual timer check: shows the head-measured duration ("300.12
// s") and its allowed deviation (the tolerance in percent of it, "0.750 s") and
// records the technician's verdict: PASSED, FAILED, or the power button
// ("Result not entered"); each leads to the menu. Without a head reading (a
// duration of 0) PASSED is not offered: a silent head cannot pass.
class AppStateConcludeManualTimerCheck
    : public AppStateOf<AppStateConcludeManualTimerCheck, StateDomainManualTimerCheck,
                        AppStateManualTimeCheckAbortBase> {
public:
    static constexpr const char* kName = "AppStateConcludeManualTimerCheck";

    AppStateConcludeManualTimerCheck(std::shared_ptr<AppComponents> components, StateDomainManualTimerCheck* domain,
                                     float measuredSeconds, float tolerancePercent);
    void OnEnter() override;
    void OnPowerButtonPressed() override;
    void ShowStateScreen() override;

    float GetMeasuredSeconds() const { return measuredSeconds_; }
    float GetTolerancePercent() const { return tolerancePercent_; }
    bool CanPass() const { return measuredSeconds_ > 0.0F; }

    // "300.12 s" and "0.750 s".
    static std::string FormatDuration(float seconds);
    static std::string FormatDeviation(float seconds, float tolerancePercent);

private:
    void ReportPassed();
    void ReportFailed();
    void ReportNotEntered();
    void Report(const std::string& outcome);

    float measuredSeconds_;
    float tolerancePercent_;
    bool reported_ = false;
};

}  // namespace korvan::core
