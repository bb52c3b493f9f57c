#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sigc++/connection.h>

#include "kesto-utils/Types.h"
#include "korvan-logic/core/AppState.h"

namespace kesto {
class ITimerTask;
}

namespace korvan::core {

class StateDomainDumpDialog;

// Writes the signed backup archive onto the stick and, once it is on the
// stick's file system, goes on to the result.
class AppStateBackupInProgress : public AppState {
public:
    static constexpr const char* kName = "AppStateBackupInProgress";
    static constexpr kesto::ErrorCode kBackupFailed = static_cast<kesto::ErrorCode>(-35104);

    // The real-time clock (UTC seconds) that names the archive; tests pin it.
    using Clock = std::function<kesto::DateTime()>;

    AppStateBackupInProgress(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain);
    ~AppStateBackupInProgress() override;

    void OnEnter() override;
    void ExecuteBackup();
    void OnCompletion();

    static void SetClock(Clock clock);
    // The backup's full path for the mount point, or empty when the mount
    // point is not a real directory below the media root.
    static std::optional<std::string> BackupPath(const std::string& mountPoint, const std::string& mediaRoot,
                                                 const std::string& serial, kesto::DateTime now);
    // The plugged stick's directory, taken as BackupPath takes it; empty when
    // there is none or it is refused.
    static std::optional<std::string> StickDirectory(const AppComponents& components,
                                                     const settings::Configurations* configurations);

private:
    StateDomainDumpDialog* dumpDomain_;
    sigc::connection idleConnection_;
    std::unique_ptr<kesto::ITimerTask> resultTask_;
    // Cleared with the state, so a completion arriving after it is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvan::core
