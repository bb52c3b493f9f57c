/*
 * Runs a countdown on a cleaning screen and returns to the menu when the time is up. OnEnter()
 * writes the start to the audit trail and starts a periodic tick; each tick measures the elapsed
 * time from the stored start, so a late tick does not lengthen the countdown. OnExit() drops the
 * timer and writes the closing row, whichever way the state ends.
 */
#include "korvan-logic/core/states/CleaningModeStates/AppStateCleaningMode.h"

#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/LaterRows.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {

AppStateCleaningMode::AppStateCleaningMode(std::shared_ptr<AppComponents> components,
                                           StateDomainCleaningMode* domain) :
    AppStateOf(components, domain),
    mainloop_(components->GetMainloop()),
    audit_(components->GetAudittrailWriter())
{
    // The configuration's default, for a program without one.
    cleaning_.total = std::chrono::seconds(6);
    if (configurations_) {
        cleaning_.total = std::chrono::seconds(configurations_->GetCleaningMode().GetTimerDuration());
    }
}

AppStateCleaningMode::~AppStateCleaningMode() = default;

void AppStateCleaningMode::OnEnter()
{
    // Kept for OnExit(), which may run with no author of its own, for instance from the timer.
    starter_ = report::FixedAuthor();
    if (audit_) {
        audit_->Write(report::IAudittrailWriter::kCategoryTechnical, "Cleaning mode started");
    }
    StartCleaningTimer();
}

void AppStateCleaningMode::OnExit()
{
    tickTimer_.reset();
    if (audit_) {
        // The scope must outlive the Write() below it, so that the closing row is written under
        // the starter, or under Nobody() if there was none.
        const kesto::TaskContext::Scope starter(starter_ ? starter_ : report::Nobody());
        audit_->Write(report::IAudittrailWriter::kCategoryTechnical, report::later_rows::kCleaningEnded);
    }
}

void AppStateCleaningMode::StartCleaningTimer()
{
    cleaning_.start = mainloop_->GetMonotonicSeconds();
    tickTimer_ = mainloop_->CreateTimerTask([this] { return OnCleaningTick(); }, kTickPeriod);
    if (screen_) {
        screen_->ShowDeviceCleaningScreen(cleaning_);
        screen_->UpdateDeviceCleaningScreen(cleaning_);
    }
}

bool AppStateCleaningMode::OnCleaningTick()
{
    const kesto::DateTime elapsed = mainloop_->GetMonotonicSeconds() - cleaning_.start;
    // A negative difference counts as 0. With a total of 6 s, 5 s elapsed redraws the screen and 6
    // s ends the mode.
    if (std::chrono::seconds(elapsed > 0 ? elapsed : 0) >= cleaning_.total) {
        domain_->ChangeToDomainMenuScreen();
        return false;
    }
    if (screen_) {
        screen_->UpdateDeviceCleaningScreen(cleaning_);
    }
    return true;
}

}  // namespace korvan::core
