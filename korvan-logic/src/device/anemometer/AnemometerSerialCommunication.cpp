/*
 * Exchanges requests and replies with the anemometer on a thread of the link's own, so that the
 * main loop does not wait for a reply. Start() and SendMessage() queue jobs under a mutex, the
 * worker runs them in order, and each outcome returns as a task posted to the main loop, where
 * failures are reported and replies reach the callback. Start() has to succeed before
 * SendMessage() accepts anything. Destroying the link stops and joins the thread, then closes the
 * port.
 */
#include "korvan-logic/device/anemometer/AnemometerSerialCommunication.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/device/anemometer/PellanCommands.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/util/MainLoopPost.h"

namespace korvan {

// A failure found off the main loop, reported on it: the log line, then the
// audit entry with its parameter and the error slot. Not in the anonymous
// namespace: the tasks the port's thread posts carry it, and they belong to
// the link's own (named) worker.
struct AnemometerLinkFailure {
    kesto::ErrorCode code;
    std::string log;
    std::string parameter;
};

namespace {

using Clock = std::chrono::steady_clock;
// Limits one read, not the reply: 600 bytes take at least three reads.
constexpr std::size_t kReadPiece = 254;

bool EndsMessage(const std::string& text)
{
    // The size test keeps size() - 3 from wrapping and asks for something before the ending:
    // "}\r\n" alone has 3 bytes and is refused, "{}\r\n" has 4 and passes.
    return text.size() >= 4 && text.compare(text.size() - 3, 3, "}\r\n") == 0;
}

using Failure = AnemometerLinkFailure;

Failure ReadFailure(const std::string& log)
{
    return {AnemometerSerialCommunication::kResponseTimedOut, log, "Could not read from anemometer"};
}

}  // namespace

// What only the main loop touches. Tasks posted by the port's thread find it
// through a weak reference: a link destroyed meanwhile hears nothing more.
struct AnemometerSerialCommunication::MainSide {
    std::shared_ptr<report::IAudittrailWriter> writer;
    sigc::slot<void(kesto::ErrorCode)> errorSlot;
    sigc::slot<void(std::string)> callback;
    bool initialized = false;
    // Requests accepted by SendMessage() whose outcome the main loop has not handled yet, the one
    // on the wire included. Start-up jobs are not counted.
    std::size_t waiting = 0;
    // A device that fails every request is logged once per reason and minute.
    kesto::RefusalLog refusals;

    void Report(const Failure& failure)
    {
        refusals.Refuse(failure.log);
        // Only the log line goes through refusals; the audit entry and the error slot get each
        // failure.
        if (writer) {
            writer->WriteCodeWithParameter(failure.code, failure.parameter);
        }
        if (!errorSlot.empty() && !errorSlot.blocked()) {
            errorSlot(failure.code);
        }
    }
};

// The port's thread: takes one job at a time; every wait on the port is a
// poll that stopping the link interrupts.
struct AnemometerSerialCommunication::Worker {
    // startUp decides which field counts: done for a start-up, text for an exchange.
    struct Job {
        bool startUp = false;
        std::string text;
        std::function<void(bool)> done;
    };

    std::shared_ptr<kesto::IUart> uart;
    std::weak_ptr<MainSide> main;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stop = false;
    // Wakes a poll inside Transfer(), which the condition variable cannot reach. If eventfd fails
    // this is -1, and a stop is noticed only when the current wait ends.
    int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread thread;

    // Relies on Stop() having joined the thread: it may still poll stopFd, and destroying a
    // joinable std::thread terminates the program.
    ~Worker()
    {
        if (stopFd >= 0) {
            ::close(stopFd);
        }
    }

    void Push(Job job)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
        // The first job creates the thread, so a link that is never started has none. The check is
        // made outside the mutex, so Push() and Stop() must not run at the same time.
        if (!thread.joinable()) {
            thread = std::thread([this] { Run(); });
        }
    }

    // Sets the flag before both wake-ups, because Run() and Transfer() look at it as soon as they
    // wake. Jobs still queued are discarded without a report.
    void Stop()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_one();
        if (stopFd >= 0) {
            // Nothing reads the counter back, so stopFd stays readable and any later poll returns
            // at once as well.
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(stopFd, &one, sizeof one);
        }
        if (thread.joinable()) {
            thread.join();
        }
    }

    bool Stopping()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return stop;
    }

    void Run()
    {
        const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kAnemometer);
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stop || !jobs.empty(); });
                if (stop) {
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // The lock is released by now, so the main loop can queue or stop while a long
            // exchange runs.
            if (job.startUp) {
                StartUp(std::move(job.done));
            } else {
                Exchange(job.text);
            }
        }
    }

    // Raises the link from 1200 to 230400 baud. The request has to go out at the old rate, and the
    // port follows only after the device has answered. A failed open or first rate change is noted
    // without ending the sequence; success rests on the exchange and the last rate change.
    void StartUp(std::function<void(bool)> done)
    {
        std::vector<Failure> failures;
        if (!uart->Open()) {
            failures.push_back({kUnableToConfigure, "Could not configure uart communication",
                                "Could not configure uart communication"});
        }
        if (!uart->SetBaudrate(kesto::UartBaudrate::Baud1200)) {
            failures.push_back({kUnableToConfigure, "Could not set baud rate", "Could not set baud rate"});
        }
        bool initialized = false;
        std::string reply;
        if (const auto failure = Transfer(PellanCommands::GetBaudrateRequest(230400), reply)) {
            failures.push_back(*failure);
            failures.push_back({kUnableToConfigure, "Could not set baudrate on anemometer",
                                "Could not set baudrate on anemometer"});
        } else if (!uart->SetBaudrate(kesto::UartBaudrate::Baud230400)) {
            // The anemometer now runs at the new rate and the port does not: no link.
            failures.push_back({kUnableToConfigure, "Could not set baud rate on korvan",
                                "Could not set baud rate on korvan"});
        } else {
            initialized = true;
        }
        util::PostToMainLoop([weak = main, failures = std::move(failures), initialized, done = std::move(done)] {
            const auto side = weak.lock();
            if (!side) {
                return;
            }
            for (const auto& failure : failures) {
                side->Report(failure);
            }
            // Set before done runs, so that whoever receives the result can send a first request
            // from inside it.
            side->initialized = initialized;
            if (initialized) {
                if (side->writer) {
                    side->writer->Write(report::IAudittrailWriter::kCategoryCalibration, "Anenometer initialized");
                }
                LOG(DEBUG) << "Successfully initialized anemometer";
            }
            if (done) {
                done(initialized);
            }
        });
    }

    void Exchange(const std::string& text)
    {
        std::string reply;
        auto failure = Transfer(text, reply);
        util::PostToMainLoop([weak = main, failure = std::move(failure), reply = std::move(reply)] {
            const auto side = weak.lock();
            if (!side) {
                return;
            }
            // Counted down before the callback runs, so that a request sent from there finds the
            // place free even if the limit was reached. The test keeps the unsigned count from
            // wrapping below zero.
            if (side->waiting > 0) {
                --side->waiting;
            }
            if (failure) {
                side->Report(*failure);
                return;
            }
            // A copy: the callback may send the next request or replace itself.
            const auto callback = side->callback;
            if (!callback.empty()) {
                callback(reply);
            }
        });
    }

    // One request and its reply. The reply must begin, and may pause, at most
    // kReadPause, and be complete within kReplyDeadline and kMaxReplySize.
    std::optional<Failure> Transfer(const std::string& text, std::string& reply)
    {
        LOG(TRACE) << "Sending to anemometer: " << text;
        if (!uart->Write(std::vector<uint8_t>(text.begin(), text.end()))) {
            return Failure{kResponseTimedOut, "Could not write " + text + " to device ", "Could not write to anemometer"};
        }
        LOG(TRACE) << "Successfully sent message";
        // A negative descriptor selects the path through IUart::Read() below, where stopFd cannot
        // cut a wait short.
        const int fd = uart->GetFileDescriptor();
        // Counts from the end of the write and covers the whole reply, however many pieces it
        // comes in.
        const auto deadline = Clock::now() + kReplyDeadline;
        std::string text_read;
        for (;;) {
            if (fd >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                // The shorter of the time left and the pause allowed. Poll takes a negative
                // time-out as "wait for ever", so 5 ms past the deadline has to become 0 and not
                // -5.
                const auto wait = std::max<std::chrono::milliseconds::rep>(0, std::min(left, kReadPause).count());
                pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(wait));
                if (ready < 0 && errno == EINTR) {
                    // Starting over works out the wait anew, so repeated signals cannot stretch
                    // the deadline.
                    continue;
                }
                // Comes before the read, so that a device that keeps sending cannot hold up a
                // stop.
                if (Stopping()) {
                    return Failure{kResponseTimedOut, "Anemometer link closed during an exchange",
                                   "Could not read from anemometer"};
                }
                if (ready == 0) {
                    return ReadFailure(Clock::now() >= deadline
                                           ? "Could not read from device: reply incomplete after " +
                                                 std::to_string(text_read.size()) + " bytes"
                                           : "Could not read from device");
                }
                char buffer[kReadPiece];
                // The revents are not examined: a hang-up ends the poll as well, and the read then
                // gives zero or an error.
                const ssize_t count = ::read(fd, buffer, sizeof buffer);
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                if (count <= 0) {
                    return ReadFailure("Could not read from device");
                }
                text_read.append(buffer, static_cast<std::size_t>(count));
            } else {
                // A port without a descriptor reads on its own terms.
                const auto piece = uart->Read(kReadPiece);
                if (!piece || piece->empty()) {
                    return ReadFailure("Could not read from device");
                }
                text_read.append(piece->begin(), piece->end());
            }
            // Looks at everything read so far, so an ending split into "}\r" and "\n" is still
            // found.
            if (EndsMessage(text_read)) {
                LOG(TRACE) << "Successfully read message: " << text_read;
                reply = std::move(text_read);
                return std::nullopt;
            }
            // Tested after completeness, so a reply whose last piece crosses a limit still counts.
            if (text_read.size() > kMaxReplySize || Clock::now() >= deadline) {
                return ReadFailure("Could not read from device: reply incomplete after " +
                                   std::to_string(text_read.size()) + " bytes");
            }
        }
    }
};

AnemometerSerialCommunication::AnemometerSerialCommunication(std::shared_ptr<kesto::IUart> uart,
                                                             std::shared_ptr<report::IAudittrailWriter> writer,
                                                             sigc::slot<void(kesto::ErrorCode)> errorSlot) :
    main_(std::make_shared<MainSide>()), worker_(std::make_shared<Worker>())
{
    main_->writer = std::move(writer);
    main_->errorSlot = std::move(errorSlot);
    worker_->uart = std::move(uart);
    worker_->main = main_;
}

AnemometerSerialCommunication::~AnemometerSerialCommunication()
{
    LOG(DEBUG) << "Close connection";
    // The thread has to be gone before the port closes, or it could poll or read a descriptor that
    // is closed or already reused. This waits until the current job notices the stop.
    worker_->Stop();
    worker_->uart->Close();
}

// Returns at once, and requests are refused until the start-up has succeeded. done runs on the
// main loop, but not at all if the link is gone by then.
void AnemometerSerialCommunication::Start(std::function<void(bool)> done)
{
    main_->initialized = false;
    Worker::Job job;
    job.startUp = true;
    job.done = std::move(done);
    worker_->Push(std::move(job));
}

bool AnemometerSerialCommunication::IsInitialized() const
{
    return main_->initialized;
}

// True means queued, not sent: the reply comes later through the callback, a failure through the
// audit entry and the error slot.
bool AnemometerSerialCommunication::SendMessage(const std::string& message)
{
    if (!main_->initialized) {
        LOG(ERROR) << "Tried to send message to uninitialized anemometer";
        return false;
    }
    if (main_->waiting >= kMaxWaitingRequests) {
        LOG(ERROR) << "Anemometer does not keep up: request dropped";
        return false;
    }
    ++main_->waiting;
    Worker::Job job;
    job.text = message;
    worker_->Push(std::move(job));
    return true;
}

// Applies to requests already queued too, because the callback is looked up when a reply is
// handled.
void AnemometerSerialCommunication::SetMessageReceivedCallback(sigc::slot<void(std::string)> callback)
{
    main_->callback = std::move(callback);
}

}  // namespace korvan
