/*
 * Takes over the status of a sampling and opens the result state with it. The non-interactive
 * variant does the same and passes only its own name to the base.
 */
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

StateDomainSamplingDone::StateDomainSamplingDone(std::shared_ptr<AppComponents> components, AppController* controller,
                                                 std::unique_ptr<WritableSamplingStatus>&& status) :
    StateDomainSamplingDone(std::move(components), controller, std::move(status), kName)
{
}

// A subclass hands in its name here, and the inactivity timer is looked up from that name instead
// of this class's kName.
StateDomainSamplingDone::StateDomainSamplingDone(std::shared_ptr<AppComponents> components, AppController* controller,
                                                 std::unique_ptr<WritableSamplingStatus>&& status,
                                                 const std::string& name) :
    StateDomainRegular(std::move(components), controller, name, InactivityTimerOf(name)),
    status_(std::move(status))
{
}

// Defined here because deleting through the unique_ptr needs the complete WritableSamplingStatus,
// which this file includes.
StateDomainSamplingDone::~StateDomainSamplingDone() = default;

std::optional<std::unique_ptr<AppState>> StateDomainSamplingDone::CreateInitialState()
{
    // The status is passed without a move, so the domain's member is still the owner when the
    // state is created.
    return std::make_unique<AppStateShowQRResults>(components_, this, status_);
}

StateDomainSamplingDoneNonInteractive::StateDomainSamplingDoneNonInteractive(
    std::shared_ptr<AppComponents> components, AppController* controller,
    std::unique_ptr<WritableSamplingStatus>&& status) :
    StateDomainSamplingDone(std::move(components), controller, std::move(status), kName)
{
}

}  // namespace korvan::core
