#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"

namespace korvan::core {

// Second stop of the start-up: the real-time clock must be later than the
// newest audit-trail entry of earlier runs, or the battery ran empty and the
// clock was lost. Then "Turn Off" or "Continue" (remembered for the rest of the
// run). Either way the head is initialised next (forced), and on its return the
// start-up goes on to the seal. Leaving puts the normal inactivity time-out back.
class AppStateClockWarning : public AppStateOf<AppStateClockWarning, StateDomainStartupWarnings> {
public:
    static constexpr const char* kName = "ClockWarning";
    static constexpr const char* kScreen = "ClockWarningScreen";
    static constexpr kesto::ErrorCode kTimeLost = static_cast<kesto::ErrorCode>(46053);

    using AppStateOf::AppStateOf;

    void OnEnter() override;
    // The head initialisation has returned.
    void OnReEnter() override;
    void OnExit() override;
    void OnInactivityTimeout() override;
    void OnPowerButtonPressed() override {}

private:
    void Continue();
    void PowerOff();
    void InitialiseHead();
};

}  // namespace korvan::core
