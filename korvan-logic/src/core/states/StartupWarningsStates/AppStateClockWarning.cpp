/*
 * Holds the start-up when the clock check fails and lets the user switch off or go on. The way on,
 * with or without a warning, is InitialiseHead, which enters the head initialisation as a
 * subroutine; re-entering this state afterwards leads to the seal domain without another clock
 * check. Continue notes the choice in the shared global status, and a later entry that finds it
 * set skips the check.
 */
#include "korvan-logic/core/states/StartupWarningsStates/AppStateClockWarning.h"

#include <chrono>

#include "kesto-utils/Log.h"
#include "korvan-logic/clock/ClockMonitor.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::core {

void AppStateClockWarning::OnEnter()
{
    const auto status = components_->GetGlobalStatus();
    if (status && status->clockWarning) {
        InitialiseHead();
        return;
    }
    const auto monitor = components_->GetClockMonitor();
    // Without a monitor the time counts as correct, so the start is not held up.
    if (!monitor || monitor->Check()) {
        LOG(TRACE) << "System time correct";
        InitialiseHead();
        return;
    }
    LOG(WARNING) << "System time not correct";
    // Audited before the screen is looked up, so the entry does not depend on the screen being
    // there.
    if (const auto audit = components_->GetAudittrailWriter()) {
        audit->WriteCode(kTimeLost);
    }
    const auto repository = components_->GetSvgScreenRepository();
    if (const auto screen = repository ? repository->GetScreen(kScreen) : nullptr) {
        screen->ShowWithCallbacks(
            {{"Turn Off", sigc::hide(sigc::mem_fun(*this, &AppStateClockWarning::PowerOff))},
             {"Continue", sigc::hide(sigc::mem_fun(*this, &AppStateClockWarning::Continue))}});
    }
}

void AppStateClockWarning::OnReEnter()
{
    GetDomain().ChangeToDomainSeal();
}

void AppStateClockWarning::OnExit()
{
    // Until now the timer ran with the sealed timeout set by the flash warning state; from here on
    // the one from the settings applies, in seconds.
    const auto timer = components_->GetInactivityTimer();
    const auto settings = components_->GetSettings();
    if (!timer || !settings) {
        return;
    }
    timer->SetTimeoutDuration(std::chrono::seconds(settings->GetInactivityTimeout()));
    timer->Restart();
}

void AppStateClockWarning::OnInactivityTimeout()
{
    GetDomain().ChangeToDomainPowerOff();
}

void AppStateClockWarning::Continue()
{
    if (const auto status = components_->GetGlobalStatus()) {
        status->clockWarning = true;
    }
    InitialiseHead();
}

void AppStateClockWarning::PowerOff()
{
    GetDomain().ChangeToDomainPowerOff();
}

void AppStateClockWarning::InitialiseHead()
{
    GetDomain().EnterSubroutineDomainSimpleHeadInitialization(true);
}

}  // namespace korvan::core
