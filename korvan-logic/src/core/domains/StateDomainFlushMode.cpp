/*
 * Runs flush mode as a single state and turns on a blinking status LED before that state is
 * created.
 */
#include "korvan-logic/core/domains/StateDomainFlushMode.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "kesto-power/StatusLedController.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/FlushModeStates/AppStateFlushMode.h"

namespace korvan::core {

StateDomainFlushMode::StateDomainFlushMode(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

StateDomainFlushMode::~StateDomainFlushMode() = default;

std::optional<std::unique_ptr<AppState>> StateDomainFlushMode::CreateInitialState()
{
    if (const auto statusLed = components_->GetStatusLedController()) {
        // The result is stored in a member so that it outlives this method. Without an LED
        // controller the flush goes ahead with no indication.
        busyIndication_ = statusLed->ActivateAutoDisableSwBlinking();
    }
    return std::make_unique<AppStateFlushMode>(components_, this);
}

}  // namespace korvan::core
