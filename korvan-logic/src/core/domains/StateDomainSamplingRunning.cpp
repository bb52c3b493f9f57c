/*
 * Runs one sampling on a status it takes over, from the delay through start, progress and finish
 * to the handover. OnEnter starts the LED indication and the power manager's sampling period
 * before the base enters, and OnExit ends that period before the base exits. The states get the
 * domain to change state and to play the result sounds, and one of two handovers passes the status
 * to the next domain.
 */
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"

#include <list>
#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "korvan-logic/Buzzer.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateRemovePetriDish.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingDelay.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingFinished.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingNote.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingProgress.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingSqsWait.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingStart.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {
namespace {

using Tones = settings::configuration::Buzzer::Tones;
using Sequence = Tones (settings::configuration::Buzzer::*)() const;

// Used when no configuration is present; the same steps the configuration
// gives for a missing entry.
Tones ReadSequence(const settings::Configurations* configurations, Sequence sequence,
                   std::int64_t builtInMilliseconds)
{
    // Gives a single tone of the requested length, such as 4000 ms for a failure.
    if (!configurations) {
        return Tones{{builtInMilliseconds, 440, true}};
    }
    // The pointer to member picks the getter, so one function serves all three sounds. The
    // parentheses are needed because a call binds more tightly than .* does.
    return (configurations->GetBuzzer().*sequence)();
}

void PlaySequence(Buzzer* buzzer, const settings::Configurations* configurations, Sequence sequence,
                  std::int64_t builtInMilliseconds)
{
    const Tones tones = ReadSequence(configurations, sequence, builtInMilliseconds);
    if (buzzer) {
        // Builds the list the buzzer takes from the configured tones, in the same order. Without a
        // buzzer nothing is played.
        buzzer->Play(std::list<Buzzer::Tone>(tones.begin(), tones.end()));
    }
}

}  // namespace

StateDomainSamplingRunning::StateDomainSamplingRunning(std::shared_ptr<AppComponents> components,
                                                       AppController* controller,
                                                       std::unique_ptr<WritableSamplingStatus>&& status) :
    StateDomainSamplingRunning(std::move(components), controller, std::move(status), kName)
{
}

// Reads components_ because the parameter has been moved into the base. powerManager_ is a raw
// pointer that does not own the manager, so the components have to keep it alive.
StateDomainSamplingRunning::StateDomainSamplingRunning(std::shared_ptr<AppComponents> components,
                                                       AppController* controller,
                                                       std::unique_ptr<WritableSamplingStatus>&& status,
                                                       const std::string& name) :
    StateDomainRegular(std::move(components), controller, name, InactivityTimerOf(name)),
    status_(std::move(status)),
    powerManager_(components_->GetPowerManager().get()),
    buzzer_(components_->GetBuzzer())
{
}

// Placed where WritableSamplingStatus is complete, which deleting status_ requires.
StateDomainSamplingRunning::~StateDomainSamplingRunning() = default;

void StateDomainSamplingRunning::OnEnter()
{
    if (const auto statusLed = components_->GetStatusLedController()) {
        busyIndication_ = statusLed->ActivateAutoDisableSwBlinking();
    }
    if (powerManager_) {
        powerManager_->StartSampling();
        // Created after StartSampling, so EndSampling is not called for a period that never began.
        // The lambda copies the pointer from the components instead of the raw powerManager_,
        // which keeps the manager available until the bracket closes.
        samplingPeriod_ = Bracket([powerManager = components_->GetPowerManager()] { powerManager->EndSampling(); });
    }
    StateDomain::OnEnter();
}

void StateDomainSamplingRunning::OnExit()
{
    // Ends the sampling period first, so the base's exit runs outside it.
    samplingPeriod_.Close();
    StateDomain::OnExit();
}

void StateDomainSamplingRunning::PlaySamplingSuccessSound()
{
    // The pointer returned by GetConfigurations is a temporary, but it lives until the whole call
    // has finished, so the raw pointer taken from it stays usable.
    PlaySequence(buzzer_.get(), components_->GetConfigurations().get(),
                 &settings::configuration::Buzzer::GetSamplingSuccess, 1000);
}

void StateDomainSamplingRunning::PlaySamplingWarningSound()
{
    PlaySequence(buzzer_.get(), components_->GetConfigurations().get(),
                 &settings::configuration::Buzzer::GetSamplingWarning, 1000);
}

// Without a configuration this tone lasts four times as long as the success and warning tones,
// which then sound alike.
void StateDomainSamplingRunning::PlaySamplingFailureSound()
{
    PlaySequence(buzzer_.get(), components_->GetConfigurations().get(),
                 &settings::configuration::Buzzer::GetSamplingFailure, 4000);
}

// Starts with the delay; the start itself is a separate state that has to be requested.
std::optional<std::unique_ptr<AppState>> StateDomainSamplingRunning::CreateInitialState()
{
    return std::make_unique<AppStateSamplingDelay>(components_, this);
}

void StateDomainSamplingRunning::ChangeToStateSamplingStart()
{
    ChangeState(std::make_unique<AppStateSamplingStart>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateSamplingProgress()
{
    ChangeState(std::make_unique<AppStateSamplingProgress>(components_, this));
}

void StateDomainSamplingRunning::ChangeToStateSamplingSqsWait()
{
    ChangeState(std::make_unique<AppStateSamplingSqsWait>(components_, this));
}

void StateDomainSamplingRunning::ChangeToStateSamplingFinished()
{
    // The status is lent here, not moved, because the handover to the done domain still needs it.
    ChangeState(std::make_unique<AppStateSamplingFinished>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateRemovePetriDish()
{
    ChangeState(std::make_unique<AppStateRemovePetriDish>(components_, this, status_));
}

void StateDomainSamplingRunning::ChangeToStateSamplingNote()
{
    ChangeState(std::make_unique<AppStateSamplingNote>(components_, this, status_));
}

// Hands the status over for good. Afterwards status_ is empty, so only one of the two handovers
// can be used, and no state that needs the status may follow.
void StateDomainSamplingRunning::ChangeToDomainSamplingDone()
{
    controller_->ChangeToDomainSamplingDone(std::move(status_));
}

// Same handover, but the controller opens the variant of the done domain that has its own name and
// inactivity timer.
void StateDomainSamplingRunning::ChangeToDomainSamplingDoneNonInteractive()
{
    controller_->ChangeToDomainSamplingDoneNonInteractive(std::move(status_));
}

StateDomainSamplingRunningNonInteractive::StateDomainSamplingRunningNonInteractive(
    std::shared_ptr<AppComponents> components, AppController* controller,
    std::unique_ptr<WritableSamplingStatus>&& status) :
    StateDomainSamplingRunning(std::move(components), controller, std::move(status), kName)
{
}

}  // namespace korvan::core
