#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IFileSystemSync.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/OffLoopWorks.h"

namespace kesto {

// Runs the system's "sync" at most once per burst of requests: the first request
// of a quiet period arms one main-loop timeout, later requests join it. ForceSync
// starts it at once. The sync runs off the main loop, one at a time; its result
// (an entry, the error callback) is handled on the loop when it is done. One
// object is shared by the whole application.
class FileSystemSync : public IFileSystemSync {
public:
    static constexpr ErrorCode kErrorSyncFailed = static_cast<ErrorCode>(-93755);
    static constexpr std::chrono::milliseconds kDelay{180000};
    // How long the end of the object waits for a sync under way.
    static constexpr std::chrono::milliseconds kExitWait = OffLoopWorks::kExitWait;

    // reportWriter is not owned and must outlive the object.
    FileSystemSync(IReportWriter* reportWriter, std::shared_ptr<IMainloop> mainloop);
    // Waits for a sync under way, at most the exit wait: a sync that hangs (a
    // dead memory stick) is left running, with a log line, so that the power-off
    // and the program's end go on.
    ~FileSystemSync() override;
    FileSystemSync(const FileSystemSync&) = delete;
    FileSystemSync& operator=(const FileSystemSync&) = delete;

    // Called with kErrorSyncFailed when "sync" fails.
    void SetErrorCallback(sigc::slot<void(ErrorCode)> callback) { errorCallback_ = std::move(callback); }
    void SetExitWait(std::chrono::milliseconds wait) { exitWait_ = wait; }

    void RequestSync() override;
    void ForceSync() override;

private:
    // What one sync's thread shares with the object; the thread's own once the
    // object has left it running.
    struct Run;

    bool OnResult();
    void Report(int status);

    IReportWriter* reportWriter_;
    std::shared_ptr<IMainloop> mainloop_;
    bool pending_ = false;
    bool requested_ = false;
    std::chrono::milliseconds delay_ = kDelay;
    sigc::slot<void(ErrorCode)> errorCallback_;
    std::unique_ptr<ITimerTask> timeout_;
    bool running_ = false;
    bool again_ = false;
    std::chrono::milliseconds exitWait_ = kExitWait;
    std::thread worker_;
    std::shared_ptr<Run> run_;
    int resultFd_ = -1;
    std::unique_ptr<IFileDescriptorTask> resultTask_;
    std::unique_ptr<IIdleTask> againTask_;
};

}  // namespace kesto
