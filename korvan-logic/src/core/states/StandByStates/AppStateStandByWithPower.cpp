/*
 * Stand-by while a power source is attached. OnEnter switches the power mode and starts a timer
 * task; OnTick watches the source and falls back to plain stand-by when it is gone. That state in
 * turn comes back here if it finds a source after waking, so the two hand over to each other as
 * power comes and goes. The power button or an accepted domain request leads to the exit state.
 */
#include "korvan-logic/core/states/StandByStates/AppStateStandByWithPower.h"

#include <chrono>
#include <utility>

#include <easylogging++.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainStandBy.h"
#include "korvan-logic/core/states/PowerOffStates/WebDomainCheck.h"

namespace korvan::core {

namespace {
// Losing the source is noticed within about one period, as long as the domain is not paused.
constexpr std::chrono::milliseconds kTickPeriod{250};
}

AppStateStandByWithPower::AppStateStandByWithPower(std::shared_ptr<AppComponents> components,
                                                   StateDomainStandBy* domain) :
    AppState(std::move(components), domain, kName),
    standByDomain_(domain)
{
}

AppStateStandByWithPower::~AppStateStandByWithPower() = default;

void AppStateStandByWithPower::OnEnter()
{
    components_->GetPowerManager()->SwitchToStandbyWithPower();
    tickTask_ = components_->GetMainloop()->CreateTimerTask([this]() { return OnTick(); }, kTickPeriod);
    if (const auto led = components_->GetStatusLedController()) {
        ledToken_ = led->ActivateAutoDisableOn();
    }
}

bool AppStateStandByWithPower::OnTick()
{
    // Under a dialog the screen is not this state's: nothing is read or drawn
    // until it resumes.
    if (IsDomainPaused()) {
        return true;
    }
    if (!components_->GetPowerManager()->IsPowerSourceAttached()) {
        LOG(INFO) << "Without USB Power we switch to Stand-By Mode";
        standByDomain_->ChangeToStateStandBy();
    }
    return true;
}

void AppStateStandByWithPower::OnPowerButtonPressed()
{
    standByDomain_->ChangeToStateExitStandBy();
}

// The refusal goes back to the caller; an empty result means that waking has begun.
std::optional<std::string> AppStateStandByWithPower::TryTransitionTo(const std::string& domainName)
{
    if (auto refusal = RefuseUnreachableDomain(domainName, GetName(), domain_->GetName())) {
        return refusal;
    }
    standByDomain_->ChangeToStateExitStandBy();
    return std::nullopt;
}

}  // namespace korvan::core
