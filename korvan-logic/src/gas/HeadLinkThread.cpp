/*
 * Runs one thread that owns the traffic with the head and reports back through a queue of events.
 * Callers put jobs into a queue and wake the thread; it takes one at a time, sends the message,
 * reads answers and hands the outcome to a waiting Execute or posts it as an event. With no jobs
 * it polls the line for messages that come unasked. Queues, flags and the hold count share one
 * mutex, and a single condition variable announces their changes. A positive hold count keeps the
 * thread from starting anything new.
 */
#include "kesto-utils/OffLoopWorks.h"
#include "gas/HeadLinkThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace korvan::gas {

using kesto::comm::ErrorCode;

namespace {

// What a thread that ends its wait on a command's deadline may still need to
// hand over the outcome.
constexpr auto kHandOverGrace = std::chrono::milliseconds(20);
// A line that hung up stays readable; the thread looks at it this often.
constexpr int kHungUpPauseMilliseconds = 100;
// The thread looks for work this often also when nothing wakes it.
constexpr int kIdlePollMilliseconds = 500;

// An eventfd adds up what is written, so several signals before one Drain count as one wake-up.
// The write can fail when the counter is full, but then the descriptor is readable anyway, so the
// result does not matter.
void Signal(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

// One read returns the whole count and sets it to zero. The descriptors do not block, so draining
// without a signal returns at once.
void Drain(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
}

}  // namespace

// Shared between the queue, the thread and a waiting Execute, so that it outlives whichever of
// them lets go first.
struct HeadLinkThread::Job {
    enum Kind { kSend, kExecute, kProbe };

    Kind kind;
    std::string message;
    Head::Function awaited = Head::Function::kGetState;
    Clock::time_point deadline;
    // Of an exchange someone waits for; guarded by the thread's mutex.
    bool acknowledged = false;
    bool done = false;
    bool abandoned = false;
    Outcome outcome;
};

HeadLinkThread::HeadLinkThread(std::shared_ptr<kesto::IRawDataTransceiver> transceiver,
                               std::shared_ptr<kesto::ITransport> transport, std::chrono::milliseconds answerTimeout) :
    transceiver_(std::move(transceiver)),
    transport_(std::move(transport)),
    answerTimeout_(answerTimeout),
    eventFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
    wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // Started in the body, when the members Run uses have been initialized.
    thread_ = std::thread([this] { Run(); });
}

HeadLinkThread::~HeadLinkThread()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // A read under way ends at once rather than at its deadline.
    if (transceiver_) {
        transceiver_->SetReadDeadline(Clock::now());
    }
    // The thread may be waiting on the condition variable while held or in poll while idle, so
    // both are woken.
    changed_.notify_all();
    Wake();
    thread_.join();
    if (transceiver_) {
        // The transceiver is shared and may outlive this object, so it must not keep a deadline
        // that has passed. After the join the thread can no longer set another.
        transceiver_->SetReadDeadline(std::nullopt);
    }
    ::close(eventFd_);
    ::close(wakeFd_);
}

std::vector<HeadLinkThread::Event> HeadLinkThread::TakeEvents()
{
    // Drained before the events are taken. An event posted in between signals again, which costs
    // at most a call that finds the list empty; in the other order its signal could be swallowed
    // and the event left waiting unannounced.
    Drain(eventFd_);
    std::vector<Event> events;
    const std::lock_guard<std::mutex> lock(mutex_);
    events.swap(events_);
    return events;
}

void HeadLinkThread::Send(std::string message)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::kSend;
    job->message = std::move(message);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    Wake();
}

HeadLinkThread::Outcome HeadLinkThread::Execute(std::string message, Head::Function awaited,
                                                Clock::time_point acknowledgeBy, Clock::time_point deadline)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::kExecute;
    job->message = std::move(message);
    job->awaited = awaited;
    job->deadline = deadline;
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(job);
    lock.unlock();
    Wake();
    lock.lock();
    // The first wait covers the acknowledgement. It also ends on done, because a failed send
    // finishes the job without acknowledging it.
    if (!changed_.wait_until(lock, std::min(acknowledgeBy, deadline),
                             [&job] { return job->acknowledged || job->done; })) {
        // Not even the acknowledgement came: the head is gone (or the line is taken
        // by someone else). Break the exchange off rather than let it hold the
        // line until its deadline; whatever the head still sends comes unasked.
        job->abandoned = true;
        // The deadline belongs to whatever exchange is on the line, so it is moved when that is
        // this job. A job still in the queue is dropped by Run through its abandoned flag.
        if (running_ == job.get()) {
            transceiver_->SetReadDeadline(Clock::now());
        }
        Outcome lost;
        lost.sent = kesto::comm::kNoConnection;
        lost.unacknowledged = true;
        return lost;
    }
    if (!changed_.wait_until(lock, deadline + kHandOverGrace, [&job] { return job->done; })) {
        // The thread was still busy with the line: the command counts as unanswered,
        // and an answer that comes after all takes the path of unasked messages.
        job->abandoned = true;
        Outcome late;
        late.received = kesto::comm::kTimeout;
        return late;
    }
    return job->outcome;
}

void HeadLinkThread::Probe(std::string message, Head::Function awaited)
{
    auto job = std::make_shared<Job>();
    job->kind = Job::kProbe;
    job->message = std::move(message);
    job->awaited = awaited;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    Wake();
}

void HeadLinkThread::Hold()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the wait, so the thread cannot begin another job in the meantime. Holds add
    // up, and each needs its own Release.
    ++holds_;
    changed_.wait(lock, [this] { return !busy_; });
}

void HeadLinkThread::Reserve()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ++holds_;
}

bool HeadLinkThread::IsQuiet()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return !busy_;
}

void HeadLinkThread::Release()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        --holds_;
    }
    changed_.notify_all();
    Wake();
}

void HeadLinkThread::Post(Event event)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Stored before the signal, so whoever the descriptor wakes finds the event.
        events_.push_back(std::move(event));
    }
    Signal(eventFd_);
}

void HeadLinkThread::Wake()
{
    Signal(wakeFd_);
}

void HeadLinkThread::Run()
{
    const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kHeadLink);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || holds_ == 0; });
            if (stop_) {
                return;
            }
            // Takes the first job whose caller has not given up. Setting busy_ under the same lock
            // leaves no moment in which a job is off the queue and Hold still sees the thread as
            // quiet.
            while (!jobs_.empty() && !job) {
                job = std::move(jobs_.front());
                jobs_.pop_front();
                if (job->abandoned) {
                    job.reset();
                }
            }
            busy_ = job != nullptr;
        }
        if (job) {
            RunJob(*job);
            bool held = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
                // Read together with clearing busy_. A Reserve made before this point gets kQuiet,
                // and one made later finds IsQuiet true.
                held = holds_ > 0;
            }
            changed_.notify_all();
            if (held) {
                Post({Event::kQuiet});
            }
            continue;
        }
        WaitForWork();
    }
}

void HeadLinkThread::WaitForWork()
{
    const int line = transceiver_ ? transceiver_->GetFileDescriptor() : -1;
    struct pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {line, POLLIN, 0}};
    const int count = line >= 0 ? 2 : 1;
    // A timeout or an interrupted poll just returns, and Run then looks at its flags and jobs
    // again.
    if (::poll(fds, static_cast<nfds_t>(count), kIdlePollMilliseconds) <= 0) {
        return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        Drain(wakeFd_);
    }
    if (count < 2 || fds[1].revents == 0) {
        return;
    }
    if ((fds[1].revents & POLLIN) == 0) {
        // Hung up or failed: nothing to read, and poll would report it at once again.
        struct pollfd wake {wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, kHungUpPauseMilliseconds);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A job or a hold may have come in while poll was waiting, so this is checked again under
        // the lock before the line is touched.
        if (stop_ || holds_ > 0 || !jobs_.empty()) {
            return;  // the jobs' own reads take what arrived
        }
        busy_ = true;
    }
    ReceiveUnasked();
    bool held = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
        held = holds_ > 0;
    }
    changed_.notify_all();
    if (held) {
        Post({Event::kQuiet});
    }
}

void HeadLinkThread::ReceiveUnasked()
{
    transceiver_->SetReadDeadline(Clock::now() + answerTimeout_);
    std::string bytes;
    const ErrorCode code = transport_->ReceiveOverTransport(&bytes);
    transceiver_->SetReadDeadline(std::nullopt);
    if (code != kesto::comm::kSuccess) {
        Post({Event::kReceiveFailed, code, {}, false});
    } else if (!HeadMessage::FromBytes(bytes)) {
        Post({Event::kReceiveFailed, kesto::comm::kIllFormattedData, {}, false});
    } else {
        Post({Event::kMessage, kesto::comm::kSuccess, std::move(bytes), false});
    }
}

void HeadLinkThread::RunJob(Job& job)
{
    const Clock::time_point deadline = job.kind == Job::kExecute ? job.deadline : Clock::now() + answerTimeout_;
    Outcome outcome;
    {
        // Under the lock, so that a caller who gives up can cut this exchange short
        // and no other.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (job.abandoned) {
            return;
        }
        running_ = &job;
        transceiver_->SetReadDeadline(deadline);
    }
    outcome.sent = transport_->SendOverTransport(job.message);
    if (outcome.sent == kesto::comm::kSuccess && job.kind == Job::kExecute) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // A successful send is what counts as the acknowledgement. It releases Execute from
            // its shorter first wait to wait for the answer.
            job.acknowledged = true;
        }
        changed_.notify_all();
    }
    if (outcome.sent == kesto::comm::kSuccess && job.kind != Job::kSend) {
        outcome.received = kesto::comm::kCommunicationError;  // only unrelated answers came
        // Reads at most 8 + 1 = 9 messages, so the awaited answer may still come after eight
        // others. The others are posted as events and not lost. The deadline was set once and
        // covers the whole loop, so unrelated messages do not extend it.
        for (int i = 0; i <= kMaxUnrelatedAnswers; ++i) {
            std::string bytes;
            const ErrorCode code = transport_->ReceiveOverTransport(&bytes);
            if (code != kesto::comm::kSuccess) {
                outcome.received = code;
                break;
            }
            const auto message = HeadMessage::FromBytes(bytes);
            if (!message) {
                outcome.received = kesto::comm::kIllFormattedData;
                break;
            }
            if (message->GetRoot()->function() != job.awaited) {
                Post({Event::kMessage, kesto::comm::kSuccess, std::move(bytes), false});
                continue;
            }
            outcome.received = kesto::comm::kSuccess;
            outcome.answer = std::move(bytes);
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Both are reset under the lock. Otherwise a caller giving up at this moment could move
        // the deadline after the reset, and the next read would end at once.
        running_ = nullptr;
        transceiver_->SetReadDeadline(std::nullopt);
    }

    switch (job.kind) {
    case Job::kSend:
        if (outcome.sent != kesto::comm::kSuccess) {
            Post({Event::kSendFailed, outcome.sent, {}, false});
        }
        return;
    case Job::kProbe:
        if (outcome.sent == kesto::comm::kSuccess && outcome.received == kesto::comm::kSuccess) {
            Post({Event::kMessage, kesto::comm::kSuccess, std::move(outcome.answer), true});
        } else {
            // Whatever went wrong, a probe reports the same event, and the code stays kSuccess.
            Post({Event::kProbeEnded, kesto::comm::kSuccess, {}, true});
        }
        return;
    case Job::kExecute:
        break;
    }
    bool late = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Decided under the lock that Execute holds when it gives up, so an answer goes either to
        // the caller or into an event, not to both.
        late = job.abandoned;
        if (!late) {
            job.outcome = outcome;
        }
        job.done = true;
    }
    changed_.notify_all();
    if (late && outcome.received == kesto::comm::kSuccess) {
        Post({Event::kMessage, kesto::comm::kSuccess, std::move(outcome.answer), false, true});
    }
}

}  // namespace korvan::gas
