/*
 * Collects what a sampling needs before it starts, beginning with the scan of the petri dish. The
 * domain creates one new status, lends it to the states for inserting the dish and for the
 * settings, and finally gives it to the controller for the running domain. The order of the steps
 * in between is up to the callers of the ChangeTo methods.
 */
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateInsertPetriDish.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateSamplingSettings.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanLid.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanPetriDish.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanSamplingLocation.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

StateDomainSamplingPrepare::StateDomainSamplingPrepare(std::shared_ptr<AppComponents> components,
                                                       AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    status_(std::make_unique<WritableSamplingStatus>())
{
}

// The unique_ptr member can be destroyed only where WritableSamplingStatus is a complete type, as
// it is here.
StateDomainSamplingPrepare::~StateDomainSamplingPrepare() = default;

std::optional<std::unique_ptr<AppState>> StateDomainSamplingPrepare::CreateInitialState()
{
    return std::make_unique<AppStateScanPetriDish>(components_, this);
}

void StateDomainSamplingPrepare::ChangeToStateInsertPetriDish()
{
    ChangeState(std::make_unique<AppStateInsertPetriDish>(components_, this, status_));
}

void StateDomainSamplingPrepare::ChangeToStateScanLid()
{
    ChangeState(std::make_unique<AppStateScanLid>(components_, this));
}

void StateDomainSamplingPrepare::ChangeToStateScanSamplingLocation()
{
    ChangeState(std::make_unique<AppStateScanSamplingLocation>(components_, this));
}

void StateDomainSamplingPrepare::ChangeToStateSamplingSettings()
{
    // Gets the same status object as the insert state, so whatever has been entered in it is still
    // there.
    ChangeState(std::make_unique<AppStateSamplingSettings>(components_, this, status_));
}

// Gives the status away. Once the controller has taken it, status_ is empty, so the states that
// use it must not be opened from this domain again.
void StateDomainSamplingPrepare::ChangeToDomainSamplingRunning()
{
    controller_->ChangeToDomainSamplingRunning(std::move(status_));
}

}  // namespace korvan::core
