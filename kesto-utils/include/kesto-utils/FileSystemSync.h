#pragma once

#include <chrono>
#include <memory>

#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IFileSystemSync.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/IReportWriter.h"

namespace kesto {

// Runs the system's "sync" at most once per burst of requests: the first request
// of a quiet period arms one main-loop timeout, later requests join it. ForceSync
// runs it at once. One object is shared by the whole application.
class FileSystemSync : public IFileSystemSync {
public:
    static constexpr ErrorCode kErrorSyncFailed = static_cast<ErrorCode>(-93755);
    static constexpr std::chrono::milliseconds kDelay{180000};

    // reportWriter is not owned and must outlive the object.
    FileSystemSync(IReportWriter* reportWriter, std::shared_ptr<IMainloop> mainloop);
    FileSystemSync(const FileSystemSync&) = delete;
    FileSystemSync& operator=(const FileSystemSync&) = delete;

    // Called with kErrorSyncFailed when "sync" fails.
    void SetErrorCallback(sigc::slot<void(ErrorCode)> callback) { errorCallback_ = std::move(callback); }

    void RequestSync() override;
    void ForceSync() override;

private:
    IReportWriter* reportWriter_;
    std::shared_ptr<IMainloop> mainloop_;
    bool pending_ = false;
    bool requested_ = false;
    std::chrono::milliseconds delay_ = kDelay;
    sigc::slot<void(ErrorCode)> errorCallback_;
    std::unique_ptr<ITimerTask> timeout_;
};

}  // namespace kesto
