/*
 * Lets the user choose a note for an ended run while the head comes to rest. Two things must
 * happen before the run moves on, in either order: the user confirms the note, and the periodic
 * tick finds the head stopped. Each side sets its own flag, confirmed_ or headReady_, and the one
 * that comes last calls LeaveForDone. Errors met on the way are kept on the shared status and do
 * not interrupt the note.
 */
#include "korvan-logic/core/states/SamplingRunningStates/AppStateSamplingNote.h"

#include <libintl.h>

#include <utility>

#include <sigc++/adaptors/hide.h>

#include "head_generated.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/SamplingNoteScreen.h"
#include "korvan-logic/local_ui/Screen.h"
#include "SamplingRunTexts.h"

namespace korvan::core {
namespace {

// The texts are looked up by numbered keys, from "Sampling Note Label 1" and "Sampling Note Value
// 1" up to kNoteCount. gettext returns the key itself when the catalogue has no entry, so a
// missing translation shows up as that key.
std::vector<std::shared_ptr<AppStateSamplingNote::Note>> TranslatedNotes()
{
    std::vector<std::shared_ptr<AppStateSamplingNote::Note>> notes;
    for (int n = 1; n <= AppStateSamplingNote::kNoteCount; ++n) {
        const std::string label = "Sampling Note Label " + std::to_string(n);
        const std::string value = "Sampling Note Value " + std::to_string(n);
        notes.push_back(std::make_shared<AppStateSamplingNote::Note>(gettext(label.c_str()), gettext(value.c_str())));
    }
    return notes;
}

}  // namespace

// The base gets a copy of the pointer, because components is still read below for the screen, the
// main loop and the head; moving it here would leave it null for them.
AppStateSamplingNote::AppStateSamplingNote(std::shared_ptr<AppComponents> components,
                                           StateDomainSamplingRunning* domain,
                                           std::unique_ptr<WritableSamplingStatus>& status) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    owner_(domain),
    status_(status),
    notes_(TranslatedNotes()),
    noteScreen_(components->GetScreen() ? components->GetScreen()->GetSamplingNoteScreen() : nullptr),
    tickTimer_([this](std::chrono::nanoseconds elapsed) { OnTick(elapsed); }, components->GetMainloop()),
    head_(components->GetSimpleHeadController())
{
}

AppStateSamplingNote::~AppStateSamplingNote() = default;

void AppStateSamplingNote::OnEnter()
{
    if (noteScreen_) {
        noteScreen_->Show(notes_, sigc::hide(sigc::mem_fun(*this, &AppStateSamplingNote::OnNoteConfirmed)));
    }
    tickTimer_.StartPeriodic(kTickPeriod);
}

void AppStateSamplingNote::OnExit()
{
    tickTimer_.Stop();
}

// Deliberately without effect: the state is left only through a confirmed note and a stopped head.
void AppStateSamplingNote::OnPowerButtonPressed() {}

void AppStateSamplingNote::OnNoteConfirmed()
{
    if (!status_) {
        return;  // already handed on
    }
    status_->SetSamplingNote(noteScreen_ ? noteScreen_->GetNote() : std::string());
    confirmed_ = true;
    ExitThisState();
}

void AppStateSamplingNote::ExitThisState()
{
    if (!confirmed_) {
        return;
    }
    // With the head still busy nothing more is done here; OnTick sees confirmed_ later and leaves
    // by itself.
    if (!headReady_) {
        LOG(DEBUG) << "User pressed OK, waiting for head to finish get ready to exit";
        return;
    }
    LeaveForDone();
}

void AppStateSamplingNote::LeaveForDone()
{
    if (noteScreen_) {
        noteScreen_->ResetSelection();
    }
    owner_->ChangeToDomainSamplingDone();
}

void AppStateSamplingNote::OnTick(kesto::Duration)
{
    if (IsDomainPaused()) {
        return;
    }
    bool stopped = false;
    if (const auto state = head_ ? head_->GetSimpleHeadState() : std::nullopt) {
        // Only unanswered polls in a row count towards kDeadLinkPolls, so one readable state
        // starts the count again.
        failedPolls_ = 0;
        LOG(DEBUG) << "Current state: " << HeadStateName(*state);
        if (*state == gas::SimpleHeadState::Idle || *state == gas::SimpleHeadState::StopMeasuring) {
            stopped = true;
        } else if (*state == gas::SimpleHeadState::Error) {
            // A head in error samples no more; the error domain after the note
            // confirms the error, so the note must not wait for it to clear.
            stopped = true;
            // An exception kept earlier stays, as it is closer to the cause than what the head
            // reports now.
            if (status_ && !status_->GetLateHeadException()) {
                gas::Exception unknown;
                unknown.state = Head::DeviceState::kError;
                status_->KeepLateHeadException(head_->GetLastException().value_or(unknown));
            }
        } else if (*state == gas::SimpleHeadState::Measuring) {
            // Repeated on each tick for as long as the head still reports Measuring.
            head_->CancelSampling();
        }
    } else {
        const auto power = head_ ? head_->GetSimpleHeadPower() : nullptr;
        // No head at all counts as switched off.
        stopped = !power || power->GetStateId() == SimpleHeadPowerStateId::TurnedOff;
        // The count goes up only while the head has power, since a head switched off already
        // counts as stopped.
        if (!stopped && ++failedPolls_ >= kDeadLinkPolls) {
            // A dead link will not tell when the head stopped: the run ends here
            // and the error domain after the note reports the link once.
            LOG(ERROR) << "No head state for " << failedPolls_ << " polls; the note no longer waits for the head";
            stopped = true;
            if (status_ && !status_->GetLateError()) {
                // head_ cannot be null here, because a missing head gives no power object and so
                // has set stopped above. A code of 0 would mean no error, so the communication
                // error that the progress state also uses takes its place.
                const auto code = head_->GetHeadErrorCode();
                status_->KeepLateError(static_cast<int>(code) != 0 ? code : kesto::ErrorCode(-82923));
            }
        }
    }
    if (!stopped) {
        return;
    }
    headReady_ = true;
    tickTimer_.Stop();
    if (confirmed_) {
        LeaveForDone();
    }
}

void AppStateSamplingNote::OnError(kesto::ErrorCode code)
{
    LOG(WARNING) << "Error " << static_cast<int>(code) << " kept until the finished run is archived";
    if (status_) {
        status_->KeepLateError(code);
    }
}

void AppStateSamplingNote::OnHeadError(const gas::Exception& exception)
{
    LOG(WARNING) << "Head error kept until the finished run is archived";
    if (status_) {
        status_->KeepLateHeadException(exception);
    }
}

}  // namespace korvan::core
