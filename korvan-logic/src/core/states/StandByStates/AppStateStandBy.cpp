/*
 * Puts the device into stand-by and, once the power manager's call returns, picks the state that
 * follows. OnEnter does all of this in one go and ends in a state change on each branch: stand-by
 * with power if a source is attached, otherwise the exit state, with the alarm check if an alarm
 * delay was configured.
 */
#include "korvan-logic/core/states/StandByStates/AppStateStandBy.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainStandBy.h"
#include "korvan-logic/core/states/PowerOffStates/WebDomainCheck.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {

AppStateStandBy::AppStateStandBy(std::shared_ptr<AppComponents> components, StateDomainStandBy* domain) :
    AppState(std::move(components), domain, kName),
    standByDomain_(domain)
{
}

AppStateStandBy::~AppStateStandBy() = default;

void AppStateStandBy::OnEnter()
{
    if (const auto led = components_->GetStatusLedController()) {
        ledToken_ = led->ActivateAutoDisableHwBlinking();
    }
    // The power manager arms the wake alarm only when a delay is configured;
    // only then may a wake-up be taken for the alarm's.
    const bool alarmArmed =
        configurations_ && configurations_->GetPowerManager().GetRtcShutdownDelaySeconds().has_value();
    const auto powerManager = components_->GetPowerManager();
    powerManager->SwitchToStandby();
    // The delay is in milliseconds and is split for timespec: 1500 gives 1 s and 500000000 ns. A
    // signal ends nanosleep early with the rest written back to remaining, so the loop sleeps only
    // what is left.
    if (wakeUpDelay_.count() > 0) {
        timespec remaining{static_cast<time_t>(wakeUpDelay_.count() / 1000),
                           static_cast<long>((wakeUpDelay_.count() % 1000) * 1000000)};
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
    }
    // An attached source wins over the alarm: with both, the alarm check is skipped.
    if (powerManager->IsPowerSourceAttached()) {
        standByDomain_->ChangeToStateStandByWithPower();
    } else if (alarmArmed) {
        standByDomain_->ChangeToStateExitStandByWithRtcCheck();
    } else {
        standByDomain_->ChangeToStateExitStandBy();
    }
}

void AppStateStandBy::OnPowerButtonPressed()
{
    standByDomain_->ChangeToStateExitStandBy();
}

std::optional<std::string> AppStateStandBy::TryTransitionTo(const std::string& domainName)
{
    if (auto refusal = RefuseUnreachableDomain(domainName, GetName(), domain_->GetName())) {
        return refusal;
    }
    standByDomain_->ChangeToStateExitStandBy();
    return std::nullopt;
}

}  // namespace korvan::core
