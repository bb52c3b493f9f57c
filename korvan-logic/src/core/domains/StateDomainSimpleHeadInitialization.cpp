/*
 * Runs the head's checks as a subroutine domain, with changes to an update or to the correction of
 * an EEPROM error and back to the checks. The force flag is fixed at construction and handed to
 * every round of checks.
 */
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateCorrectEepromError.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadChecks.h"
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"

namespace korvan::core {

StateDomainSimpleHeadInitialization::StateDomainSimpleHeadInitialization(std::shared_ptr<AppComponents> components,
                                                                         AppController* controller, bool force) :
    StateDomainSubroutine(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    force_(force)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainSimpleHeadInitialization::CreateInitialState()
{
    return std::make_unique<AppStateSimpleHeadChecks>(components_, this, force_);
}

// Repeats the checks with the same force_ value as the first round.
void StateDomainSimpleHeadInitialization::ChangeToStateSimpleHeadChecks()
{
    ChangeState(std::make_unique<AppStateSimpleHeadChecks>(components_, this, force_));
}

void StateDomainSimpleHeadInitialization::ChangeToStateSimpleHeadUpdate()
{
    // Set before the update state opens, so the attempt counts even if the update fails. Nothing
    // here resets it, so it still holds when the checks run again.
    updateTried_ = true;
    ChangeState(std::make_unique<AppStateSimpleHeadUpdate>(components_, this));
}

void StateDomainSimpleHeadInitialization::ChangeToStateCorrectEepromError()
{
    ChangeState(std::make_unique<AppStateCorrectEepromError>(components_, this));
}

}  // namespace korvan::core
