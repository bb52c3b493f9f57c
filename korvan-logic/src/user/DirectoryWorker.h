#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kesto {
class IMainloop;
class IFileDescriptorTask;
}  // namespace kesto

namespace korvan::user {

// Runs directory calls, which may wait seconds on a server, on a thread of their
// own. A job runs there and gives back what is to be done with its result; that
// runs later on the main loop, in the context of the work that posted the job.
// The jobs must own what they use: nothing of the main loop is touched from the
// thread.
class DirectoryWorker {
public:
    using Continuation = std::function<void()>;
    using Job = std::function<Continuation()>;

    // Jobs waiting beyond the one under way; more are refused.
    static constexpr std::size_t kMaxQueued = 4;

    explicit DirectoryWorker(const std::shared_ptr<kesto::IMainloop>& mainloop);
    // Waits for the job under way (a directory call ends at its time-out); jobs
    // not yet started and results not yet delivered are dropped.
    ~DirectoryWorker();
    DirectoryWorker(const DirectoryWorker&) = delete;
    DirectoryWorker& operator=(const DirectoryWorker&) = delete;

    // False when too many jobs wait; the job is then not run.
    bool Post(Job job);

private:
    void Run();
    void Deliver();

    int eventFd_ = -1;
    std::unique_ptr<kesto::IFileDescriptorTask> task_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::vector<Continuation> results_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace korvan::user
