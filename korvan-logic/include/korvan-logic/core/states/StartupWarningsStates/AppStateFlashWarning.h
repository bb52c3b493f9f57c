#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"
#include "korvan-logic/flash/FlashMonitor.h"

namespace kesto {
class ITimerTask;
}
namespace korvan::report {
class IReportStore;
}

namespace korvan::core {

class GlobalStatus;

// First stop of the start-up: warns while the flash file system or the audit
// trail comes close to its limit (WARNING) and stops the instrument once one
// has reached it (LOCK), with "Turn Off" and "Continue". The check repeats
// every second, so freeing space elsewhere lets the instrument go on by
// itself. "Continue" is remembered for the rest of the run (until stand-by).
// While the warning waits, inactivity of "SealedTimeout" seconds switches the
// instrument off.
class AppStateFlashWarning
    : public AppStateOf<AppStateFlashWarning, StateDomainStartupWarnings, AppStateLoginAllowed,
                        AppStateLogoutAllowed> {
public:
    using Result = FlashMonitor::MemoryCheckResult;

    static constexpr const char* kName = "FlashWarning";
    static constexpr const char* kScreen = "MemoryScreen";
    static constexpr kesto::ErrorCode kRunningOutOfMemory = static_cast<kesto::ErrorCode>(46148);
    static constexpr kesto::ErrorCode kNoMemoryLeft = static_cast<kesto::ErrorCode>(46694);
    // No audit trail could be opened: the instrument does not sample unrecorded.
    static constexpr kesto::ErrorCode kNoAuditTrail = static_cast<kesto::ErrorCode>(-35480);
    // A configuration or state file and its backup are damaged: the instrument
    // does not run on what would stand in for them (no users, a new key pair).
    static constexpr kesto::ErrorCode kDamagedFile = static_cast<kesto::ErrorCode>(-35193);
    static constexpr std::chrono::milliseconds kUpdateInterval{1000};

    AppStateFlashWarning(std::shared_ptr<AppComponents> components, StateDomainStartupWarnings* domain);
    ~AppStateFlashWarning() override;

    void OnEnter() override;
    void OnInactivityTimeout() override;
    void OnPowerButtonPressed() override {}
    // Draws the memory screen for the last result, or moves on when it is OK.
    void InitScreen() override;
    // A web login keeps the warning up.
    void OnWebLoggedIn() override;

    // One check of free space and audit-trail size; true keeps the task running.
    bool OnUpdate();
    Result GetMemoryCheckResult() const { return result_; }

    // The monitor's verdict combined with the number of audit-trail entries: a
    // LOCK verdict or a count at the lock threshold locks; otherwise a WARNING
    // verdict or a count at the warning threshold warns. A monitor that cannot
    // ask the file system (ERROR) counts as OK.
    static Result Combine(Result verdict, std::uint32_t count, std::uint32_t warningThreshold,
                          std::uint32_t lockThreshold);

private:
    void Continue();
    void PowerOff();
    bool WarningPassed() const;

    std::shared_ptr<FlashMonitor> flashMonitor_;
    std::shared_ptr<report::IReportStore> reportStore_;
    std::shared_ptr<GlobalStatus> globalStatus_;
    std::uint32_t warningThreshold_;
    std::uint32_t lockThreshold_;
    Result result_ = Result::OK;
    // The result the memory screen shows; redrawn only when it changes, so a
    // notice drawn over it (a web login) stays for its time.
    std::optional<Result> drawn_;
    std::unique_ptr<kesto::ITimerTask> updateTask_;
};

}  // namespace korvan::core
