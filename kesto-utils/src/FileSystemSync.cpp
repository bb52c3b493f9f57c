#include "kesto-utils/FileSystemSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "kesto-utils/ChildProcesses.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace kesto {

struct FileSystemSync::Run {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    // Set when the object went first: the thread then closes the result's read end.
    bool abandoned = false;
    int readFd = -1;
};

FileSystemSync::FileSystemSync(IReportWriter* reportWriter, std::shared_ptr<IMainloop> mainloop) :
    reportWriter_(reportWriter), mainloop_(std::move(mainloop))
{
}

FileSystemSync::~FileSystemSync()
{
    resultTask_.reset();
    if (worker_.joinable()) {
        // The program's exit may have waited for it already, for as long.
        const auto wait = OffLoopWorks::Program().ExitWaited() ? std::chrono::milliseconds(0) : exitWait_;
        std::unique_lock<std::mutex> lock(run_->mutex);
        if (!run_->ended.wait_for(lock, wait, [this] { return run_->finished; })) {
            // The thread keeps what it uses (the shared state, both pipe ends);
            // the process may end under it.
            run_->abandoned = true;
            run_->readFd = std::exchange(resultFd_, -1);
            lock.unlock();
            worker_.detach();
            LOG(WARNING) << "The file systems' sync did not end within " << exitWait_.count()
                         << " ms: it is left running and the exit goes on";
        } else {
            lock.unlock();
            worker_.join();
        }
    }
    if (resultFd_ >= 0) {
        close(resultFd_);
    }
}

void FileSystemSync::RequestSync()
{
    requested_ = true;
    if (pending_) {
        return;
    }
    pending_ = true;
    // The task is a member: it ends with this object.
    timeout_ = mainloop_->CreateTimerTask(
        [this] {
            pending_ = false;
            if (requested_) {
                ForceSync();
            }
            return false;
        },
        delay_);
}

void FileSystemSync::ForceSync()
{
    requested_ = false;
    if (running_) {
        // Data written since that sync began gets a sync of its own after it.
        again_ = true;
        return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG(ERROR) << "Unable to sync file systems: no pipe for the result";
        Report(-1);
        return;
    }
    running_ = true;
    resultFd_ = ends[0];
    run_ = std::make_shared<Run>();
    // "sync" of every file system takes seconds on a busy machine: it runs on a
    // thread of its own, and its status comes back through the pipe to the loop.
    // The thread may outlive the exit wait and the program's teardown: it owns
    // everything it uses (the runner, the pipe's end, the shared state) and
    // says nothing itself (the logger may be gone); the loop logs the outcome.
    // The exit asks it to end: "sync" is killed (a sync killed syncs nothing
    // less than one never run), and what cannot be killed (a stick stuck in
    // its write) is left as before.
    auto children = std::make_shared<ChildProcesses>();
    worker_ = std::thread([end = ends[1], run = run_, runner = SystemCommandHelper::GetRunner(), children,
                           work = std::make_shared<OffLoopWorks::Registration>(OffLoopWorks::Program().Begin(
                               OffLoopKind::kFileSystemSync, [children] { children->End(); }))] {
        const ChildProcesses::Scope scope(children);
        const auto result = runner->Run({"sync"}, std::nullopt);
        const int status = result ? result->status : -1;
        while (write(end, &status, sizeof status) < 0 && errno == EINTR) {
        }
        close(end);
        const std::lock_guard<std::mutex> lock(run->mutex);
        run->finished = true;
        if (run->abandoned) {
            close(run->readFd);
        }
        run->ended.notify_all();
        work->End();
    });
    resultTask_ = mainloop_->CreateFileDescriptorTask([this](Glib::IOCondition) { return OnResult(); }, resultFd_);
}

bool FileSystemSync::OnResult()
{
    int status = -1;
    const ssize_t got = read(resultFd_, &status, sizeof status);
    if (got < 0 && errno == EAGAIN) {
        return true;
    }
    worker_.join();
    close(resultFd_);
    resultFd_ = -1;
    running_ = false;
    Report(got == static_cast<ssize_t>(sizeof status) ? status : -1);
    if (again_) {
        again_ = false;
        // Started from a task of its own: this one is still running.
        againTask_ = mainloop_->CreateIdleTask([this] {
            ForceSync();
            return false;
        });
    }
    return false;
}

void FileSystemSync::Report(int status)
{
    if (status == 0) {
        reportWriter_->Write(IReportWriter::kCategoryTechnical, "Synchronized the files to disk");
        LOG(TRACE) << "File systems sync successful";
        return;
    }
    LOG(ERROR) << "Unable to sync file systems (status " << status << ")";
    reportWriter_->WriteCode(kErrorSyncFailed);
    if (errorCallback_) {
        errorCallback_(kErrorSyncFailed);
    }
}

}  // namespace kesto
