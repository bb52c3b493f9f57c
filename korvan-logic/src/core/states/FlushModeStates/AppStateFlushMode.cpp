/*
 * Runs a flush as alternating blow and rest phases, stepped by a periodic main loop timer. OnEnter
 * goes to the head initialization subroutine first, and the first OnReEnter starts the flush
 * through InitScreen. From then on UpdateScreen acts on two start times: the nonzero one marks the
 * current phase, and both at zero means the flush is to stop. End closes a flush in the normal
 * way, while OnExit also clears up after a flush that did not get that far.
 */
#include "korvan-logic/core/states/FlushModeStates/AppStateFlushMode.h"

#include <sigc++/adaptors/hide.h>

#include <string>

#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::core {
namespace {

// Reported when there is no head to start, and when End cannot stop the blower; elsewhere the
// head's own code is passed on.
constexpr auto kHeadError = static_cast<kesto::ErrorCode>(-82047);

}  // namespace

AppStateFlushMode::AppStateFlushMode(std::shared_ptr<AppComponents> components, StateDomainFlushMode* domain) :
    AppStateOf(components, domain),
    head_(components->GetSimpleHeadController()),
    audit_(components->GetAudittrailWriter()),
    store_(components->GetReportStore()),
    mainloop_(components->GetMainloop()),
    inactivityTimer_(components->GetInactivityTimer())
{
    // Without configurations the members keep the values they had before this block.
    if (configurations_) {
        const auto& config = configurations_->GetFlushMode();
        numberOfCycles_ = config.GetNoOfCycles();
        blowingDuration_ = std::chrono::seconds(config.GetBlowingTimeDuration());
        blowerSpeed_ = config.GetBlowingRPM();
        restingDuration_ = std::chrono::seconds(config.GetRestingTimeDuration());
    }
}

AppStateFlushMode::~AppStateFlushMode() = default;

void AppStateFlushMode::OnEnter()
{
    LOG(INFO) << "Enter flush mode";
    // A start the request recorded is on the medium already: from now on a
    // flush the program's end cuts off, its head still being prepared, is
    // told at the next start.
    const auto& owner = domain_->GetOwner();
    if (owner && owner->startRecorded) {
        KeepEnd();
    }
    domain_->EnterSubroutineDomainSimpleHeadInitialization(false);
}

void AppStateFlushMode::OnReEnter()
{
    // Done on every re-entry, before the started_ check, so a later return to this state also has
    // the inactivity timer off until OnExit enables it.
    if (inactivityTimer_) {
        inactivityTimer_->Disable();
    }
    // A second re-entry must not start the blower again or reset the phase times of a flush
    // already begun.
    if (started_) {
        return;
    }
    started_ = true;
    InitScreen();
}

void AppStateFlushMode::OnExit()
{
    // The timer callback captures this, so it is dropped before the rest of the clean-up.
    updateTimer_.reset();
    // An error or a head error ends the state between two ticks: the blower
    // must not run on in the error screen.
    if (blowerOn_ && head_ && head_->StopBlower() == kesto::kNoError) {
        blowerOn_ = false;
    }
    if (inactivityTimer_) {
        inactivityTimer_->Enable();
    }
    // Left without its own end (an error, a power-off): told now.
    if (endKept_ && store_) {
        store_->CutOffProcedure();
    }
    endKept_ = false;
}

// Only clears the phase times; the next tick then falls through to End, which stops the blower.
// flushStart_ is kept, so the reported duration stays right.
void AppStateFlushMode::OnPowerButtonPressed()
{
    blowingStart_ = 0;
    restingStart_ = 0;
}

// Ends the flush without waiting for a tick. False means no timer exists, so End was not called;
// true means it was called, even if stopping the blower failed there.
bool AppStateFlushMode::EndNow()
{
    OnPowerButtonPressed();
    if (!updateTimer_) {
        return false;
    }
    updateTimer_.reset();
    End();
    return true;
}

// Can be called repeatedly: once the store has accepted, later calls do nothing. If the attempt in
// OnEnter was refused, InitScreen tries again.
void AppStateFlushMode::KeepEnd()
{
    if (!endKept_) {
        endKept_ = store_ && store_->KeepProcedureEnd(kInterruptedMessage);
    }
}

void AppStateFlushMode::InitScreen()
{
    const auto& owner = domain_->GetOwner();
    // A start already recorded by the owner is not written a second time.
    if (audit_ && !(owner && owner->startRecorded)) {
        audit_->Write(report::IAudittrailWriter::kCategoryTechnical, kStartedMessage);
    }
    LOG(INFO) << "Start flush mode with " << blowerSpeed_ << " blower state: " << (blowerOn_ ? 1 : 0);
    const kesto::ErrorCode code = head_ ? head_->StartBlower(blowerSpeed_) : kHeadError;
    if (code != kesto::kNoError) {
        LOG(ERROR) << "Failed to run flush mode";
        if (head_) {
            // blowerOn_ is still false here, so OnExit would not send this stop.
            head_->StopBlower();
        }
        domain_->ChangeToDomainError(code);
        return;
    }
    blowerOn_ = true;
    blowingStart_ = mainloop_->GetMonotonicSeconds();
    flushStart_ = blowingStart_;
    KeepEnd();
    // Created only after a successful start, so the tick code can use head_ without a null check.
    updateTimer_ = mainloop_->CreateTimerTask([this] { return UpdateScreen(); }, kUpdatePeriod);
    if (screen_) {
        screen_->ShowFlushScreen(kesto::Duration{0},
                                 sigc::hide(sigc::mem_fun(*this, &AppStateFlushMode::OnPowerButtonPressed)));
    }
}

// With 2 cycles, 10 s blowing and 5 s resting, the blower runs from 0 to 10, rests until 15 and
// runs until 25. The counter is then 2 and the flush ends at once, with no rest after the last
// cycle.
bool AppStateFlushMode::UpdateScreen()
{
    const auto cycles = static_cast<std::int32_t>(numberOfCycles_);
    if (blowingStart_ != 0) {
        // With zero cycles the counter test is true on the first tick, and ContinueOrEnd ends the
        // flush.
        if (Remaining(blowingDuration_, Since(blowingStart_)) > kesto::Duration{0} || cycleCounter_ >= cycles) {
            return ContinueOrEnd();
        }
        LOG(INFO) << "Switching to resting state.";
        const kesto::ErrorCode code = head_->StopBlower();
        if (code != kesto::kNoError) {
            LOG(ERROR) << "Failed to stop blower in flush mode";
            // blowerOn_ stays true after a failed stop, so OnExit tries once more.
            domain_->ChangeToDomainError(code);
            return false;
        }
        blowerOn_ = false;
        ++cycleCounter_;
        blowingStart_ = 0;
        restingStart_ = mainloop_->GetMonotonicSeconds();
        return ContinueOrEnd();
    }
    if (restingStart_ != 0) {
        if (Remaining(restingDuration_, Since(restingStart_)) > kesto::Duration{0}) {
            return ContinueOrEnd();
        }
        if (cycleCounter_ >= cycles) {
            return End();
        }
        LOG(INFO) << "Restart blower with " << blowerSpeed_;
        const kesto::ErrorCode code = head_->StartBlower(blowerSpeed_);
        if (code != kesto::kNoError) {
            LOG(ERROR) << "Failed to start blower in flush mode";
            domain_->ChangeToDomainError(code);
            return false;
        }
        blowerOn_ = true;
        restingStart_ = 0;
        blowingStart_ = mainloop_->GetMonotonicSeconds();
        return ContinueOrEnd();
    }
    return End();
}

bool AppStateFlushMode::ContinueOrEnd()
{
    const bool running = blowingStart_ != 0 || restingStart_ != 0;
    if (running && cycleCounter_ < static_cast<std::int32_t>(numberOfCycles_)) {
        if (screen_) {
            screen_->UpdateFlushScreen(Since(flushStart_));
        }
        return true;
    }
    return End();
}

bool AppStateFlushMode::End()
{
    // False when the last cycle has just finished, true when the button cut a blowing phase short.
    if (blowerOn_) {
        if (head_->StopBlower() != kesto::kNoError) {
            LOG(ERROR) << "Failed to stop blower when flush mode was interrupted";
            domain_->ChangeToDomainError(kHeadError);
            // Returns with endKept_ untouched, so OnExit reports the procedure as cut off.
            return false;
        }
        blowerOn_ = false;
    }
    const std::string duration = kesto::FormatDurationMinutesSeconds(Since(flushStart_));
    if (audit_) {
        audit_->WriteWithParameter(report::IAudittrailWriter::kCategoryTechnical, "Flush stopped",
                                   "Duration:" + duration);
    }
    if (endKept_ && store_) {
        store_->EndProcedure();
    }
    // Cleared before the domain change, or OnExit would report a finished flush as cut off.
    endKept_ = false;
    LOG(INFO) << "Flush stopped after running for seconds: " << duration;
    domain_->ChangeToDomainMenuScreen();
    return false;
}

kesto::Duration AppStateFlushMode::Since(kesto::DateTime start) const
{
    // Zero means not started, so it gives no elapsed time instead of the whole clock value.
    if (start == 0) {
        return kesto::Duration{0};
    }
    const kesto::DateTime seconds = mainloop_->GetMonotonicSeconds() - start;
    return std::chrono::seconds(seconds > 0 ? seconds : 0);
}

kesto::Duration AppStateFlushMode::Remaining(kesto::Duration phase, kesto::Duration elapsed)
{
    // Never negative: a 10 s phase gives 6 s after 4 s, and 0 after 12 s when a tick comes late.
    return elapsed >= phase ? kesto::Duration{0} : phase - elapsed;
}

}  // namespace korvan::core
