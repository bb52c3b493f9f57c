/*
 * Checks at start-up whether the audit trail can be kept, and holds the start if storage runs
 * short. OnEnter first rules out a trail that does not open and damaged files, both of which lead
 * to the error domain, then runs OnUpdate once and repeats it by timer. OnUpdate combines the
 * flash monitor's verdict with the number of report entries into result_, and InitScreen either
 * draws the warning or moves on to the clock warning. drawn_ remembers which result was handled
 * last, and the shared global status remembers that the user chose to continue.
 */
#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::core {
namespace {

// In seconds; used when there are no configurations.
constexpr int kDefaultSealedTimeout = 120;

}  // namespace

// The members are read from the base's components_, because the parameter has already been moved
// from. Without configurations the limits are 75000 entries for a warning and 100000 for a lock.
AppStateFlashWarning::AppStateFlashWarning(std::shared_ptr<AppComponents> components,
                                           StateDomainStartupWarnings* domain) :
    AppStateOf(std::move(components), domain),
    flashMonitor_(components_->GetFlashMonitor()),
    reportStore_(components_->GetReportStore()),
    globalStatus_(components_->GetGlobalStatus()),
    warningThreshold_(configurations_ ? configurations_->GetFlashMonitor().GetATEntriesWarningThreshold() : 75000U),
    lockThreshold_(configurations_ ? configurations_->GetFlashMonitor().GetATEntriesLockThreshold() : 100000U)
{
}

AppStateFlashWarning::~AppStateFlashWarning() = default;

// The worse of the two findings wins, so lock is tested first; a count equal to a limit already
// reaches it. With limits 75000 and 100000, OK and 75000 give WARNING, and WARNING and 100000 give
// LOCK. Any other verdict adds nothing, and the count alone decides.
AppStateFlashWarning::Result AppStateFlashWarning::Combine(Result verdict, std::uint32_t count,
                                                           std::uint32_t warningThreshold,
                                                           std::uint32_t lockThreshold)
{
    if (verdict == Result::LOCK || count >= lockThreshold) {
        return Result::LOCK;
    }
    if (verdict == Result::WARNING || count >= warningThreshold) {
        return Result::WARNING;
    }
    return Result::OK;
}

void AppStateFlashWarning::OnEnter()
{
    // Having no store at all is accepted; only a store whose trail fails to open stops the start.
    if (reportStore_ && !reportStore_->OpenTrail()) {
        LOG(ERROR) << "No audit trail: the instrument stops at the error screen";
        GetDomain().ChangeToDomainError(kNoAuditTrail);
        return;
    }
    if (const auto files = components_->GetFileRepository()) {
        if (const auto damaged = files->GetDamagedFiles(); !damaged.empty()) {
            LOG(ERROR) << "Damaged with its backup: " << files->GetDamagedFilesText()
                       << ": the instrument stops at the error screen until the file is mended";
            GetDomain().ChangeToDomainError(kDamagedFile);
            return;
        }
    }
    // This timeout stays in force through the clock warning, which replaces it when it is left.
    const int sealedTimeout = configurations_ ? configurations_->GetSealedTimeout() : kDefaultSealedTimeout;
    if (const auto timer = components_->GetInactivityTimer()) {
        timer->SetTimeoutDuration(std::chrono::seconds(sealedTimeout));
        timer->Enable();
    }
    OnUpdate();
    // The audit entry is written here and not in OnUpdate, so the repeated checks do not add one
    // each time.
    if (result_ != Result::OK) {
        if (const auto audit = components_->GetAudittrailWriter()) {
            audit->WriteCode(result_ == Result::LOCK ? kNoMemoryLeft : kRunningOutOfMemory);
        }
    } else {
        GetDomain().ChangeToStateClockWarning();
    }
    if (const auto mainloop = components_->GetMainloop()) {
        updateTask_ = mainloop->CreateTimerTask([this]() { return OnUpdate(); }, kUpdateInterval);
    }
}

bool AppStateFlashWarning::OnUpdate()
{
    if (IsDomainPaused()) {
        return true;
    }
    if (WarningPassed()) {
        GetDomain().ChangeToStateClockWarning();
    }
    // The free space is only logged; a failed reading does not change the result by itself.
    std::uint64_t freeSpace = 0;
    if (flashMonitor_ && flashMonitor_->GetFreeSpace(freeSpace)) {
        LOG(INFO) << "Free flash memory space: " << freeSpace << " bytes";
    } else {
        LOG(ERROR) << "Failed to get free flash memory space.";
    }
    const Result verdict = flashMonitor_ ? flashMonitor_->CheckMemory() : Result::OK;
    const std::size_t count = reportStore_ ? reportStore_->GetTotalEntryCount() : 0;
    LOG(DEBUG) << "Audit Trail Entry Count: " << count;
    // A count beyond 32 bits is past every threshold: it must not wrap to a small one.
    const auto count32 = static_cast<std::uint32_t>(
        std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
    // Without the clamp above, 4294967301 entries would arrive here as 5; with it they arrive as
    // 4294967295.
    result_ = Combine(verdict, count32, warningThreshold_, lockThreshold_);
    // OK goes to InitScreen each time, since that is where the state moves on. A warning or lock
    // goes there only when it differs from the last one, so an unchanged screen is not redrawn at
    // each update.
    if (result_ == Result::OK || drawn_ != result_) {
        InitScreen();
    }
    return true;
}

void AppStateFlashWarning::InitScreen()
{
    LOG(DEBUG) << "InitScreen";
    LOG(DEBUG) << "_memory_check_result " << static_cast<int>(result_);
    if (result_ != Result::WARNING && result_ != Result::LOCK) {
        drawn_.reset();
        GetDomain().ChangeToStateClockWarning();
        return;
    }
    drawn_ = result_;
    // Already passed once in this run: the state moves on without drawing.
    if (WarningPassed()) {
        return;
    }
    const auto repository = components_->GetSvgScreenRepository();
    const auto screen = repository ? repository->GetScreen(kScreen) : nullptr;
    if (screen) {
        const std::map<std::string, bool> layers{{"$[Warning]", result_ == Result::WARNING},
                                                 {"$[Lock]", result_ == Result::LOCK}};
        screen->ShowWithVisibilityAndCallbacks(
            layers, {{"Turn Off", sigc::hide(sigc::mem_fun(*this, &AppStateFlashWarning::PowerOff))},
                     {"Continue", sigc::hide(sigc::mem_fun(*this, &AppStateFlashWarning::Continue))}});
    }
    LOG(DEBUG) << ToString(result_);
}

// Shows the last result again without measuring anew.
void AppStateFlashWarning::OnWebLoggedIn()
{
    drawn_.reset();
    InitScreen();
}

void AppStateFlashWarning::OnInactivityTimeout()
{
    GetDomain().ChangeToDomainPowerOff();
}

// The flag is shared through the global status and lasts until AppStateEnterStandBy clears it, so
// the warning is passed on later entries until then.
void AppStateFlashWarning::Continue()
{
    if (globalStatus_) {
        globalStatus_->flashWarning = true;
    }
    GetDomain().ChangeToStateClockWarning();
}

void AppStateFlashWarning::PowerOff()
{
    GetDomain().ChangeToDomainPowerOff();
}

bool AppStateFlashWarning::WarningPassed() const
{
    return globalStatus_ && globalStatus_->flashWarning;
}

}  // namespace korvan::core
