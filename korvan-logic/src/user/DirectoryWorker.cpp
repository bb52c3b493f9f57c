/*
 * Jobs pass from the posting side to one worker thread, and their continuations come back to the
 * main loop through an eventfd. Post queues a job, Run takes it out, runs it and stores what it
 * returned, then writes the descriptor; the main loop's task on that descriptor calls Deliver,
 * which runs the stored continuations. One mutex guards the queue, the results and the stop flag.
 */
#include "user/DirectoryWorker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Log.h"

namespace korvan::user {

DirectoryWorker::DirectoryWorker(const std::shared_ptr<kesto::IMainloop>& mainloop) :
    eventFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (mainloop) {
        task_ = mainloop->CreateFileDescriptorTask(
            [this](Glib::IOCondition) {
                Deliver();
                return true;
            },
            eventFd_);
    }
    // Started last, as Run uses the descriptor, the mutex and the queue at once.
    thread_ = std::thread([this] { Run(); });
}

DirectoryWorker::~DirectoryWorker()
{
    task_.reset();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    changed_.notify_all();
    thread_.join();
    ::close(eventFd_);
}

bool DirectoryWorker::Post(Job job)
{
    // The continuation records the outcome for whoever asked: it runs in
    // their context, since by then their login may have ended or another begun.
    if (auto context = kesto::TaskContext::ForPostedTask()) {
        job = [context = std::move(context), inner = std::move(job)]() -> Continuation {
            return [context, next = inner()] {
                const kesto::TaskContext::Scope scope(context);
                if (next) {
                    next();
                }
            };
        };
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The job under way has left the queue, so four may wait while a fifth runs.
        if (jobs_.size() >= kMaxQueued) {
            LOG(ERROR) << "Directory busy: " << jobs_.size() << " requests wait already";
            return false;
        }
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
    return true;
}

void DirectoryWorker::Run()
{
    const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kDirectory);
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, so that Post does not block while a server is slow.
        Continuation next = job();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
            results_.push_back(std::move(next));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(eventFd_, &one, sizeof one);
    }
}

void DirectoryWorker::Deliver()
{
    std::uint64_t count = 0;
    // Reading sets the counter back to zero. It comes before the swap: a result stored after the
    // swap writes again and so wakes the loop again.
    [[maybe_unused]] const auto read = ::read(eventFd_, &count, sizeof count);
    std::vector<Continuation> results;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so that continuations run unlocked and may call Post themselves.
        results.swap(results_);
    }
    for (auto& result : results) {
        if (result) {
            result();
        }
    }
}

}  // namespace korvan::user
