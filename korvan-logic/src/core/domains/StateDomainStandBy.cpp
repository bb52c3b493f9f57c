/*
 * Creates the states of the stand-by domain and swaps one for another on request. Each state
 * receives the shared components and a pointer back to this domain. A run begins in the enter
 * state, and each later change replaces the current state with a newly built one, so nothing kept
 * inside a state survives a change.
 */
#include "korvan-logic/core/domains/StateDomainStandBy.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/StandByStates/AppStateEnterStandBy.h"
#include "korvan-logic/core/states/StandByStates/AppStateExitStandBy.h"
#include "korvan-logic/core/states/StandByStates/AppStateStandBy.h"
#include "korvan-logic/core/states/StandByStates/AppStateStandByWithPower.h"

namespace korvan::core {

// The parameter is moved into the base here, so other code reads the components_ member instead.
StateDomainStandBy::StateDomainStandBy(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainStandBy::CreateInitialState()
{
    return std::make_unique<AppStateEnterStandBy>(components_, this);
}

void StateDomainStandBy::ChangeToStateEnterStandBy()
{
    ChangeState(std::make_unique<AppStateEnterStandBy>(components_, this));
}

void StateDomainStandBy::ChangeToStateStandBy()
{
    ChangeState(std::make_unique<AppStateStandBy>(components_, this));
}

void StateDomainStandBy::ChangeToStateStandByWithPower()
{
    ChangeState(std::make_unique<AppStateStandByWithPower>(components_, this));
}

void StateDomainStandBy::ChangeToStateExitStandBy()
{
    ChangeState(std::make_unique<AppStateExitStandBy>(components_, this, false));
}

// Uses the same state class as ChangeToStateExitStandBy; only the last argument, true instead of
// false, sets the two apart.
void StateDomainStandBy::ChangeToStateExitStandByWithRtcCheck()
{
    ChangeState(std::make_unique<AppStateExitStandBy>(components_, this, true));
}

}  // namespace korvan::core
