#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kesto-simplehead/IRawDataTransceiver.h"
#include "kesto-simplehead/comm/ErrorCode.h"
#include "kesto-simplehead/comm/Transport.h"
#include "korvan-logic/gas/HeadMessages.h"

namespace korvan::gas {

// Runs the head link's waiting reads and writes on a thread of its own, so that
// the main loop never waits on the serial line for more than one command's
// deadline: a silent or babbling head costs the link thread its time, not the
// screen. Everything the head sends that no waiting command takes comes back as
// an event, announced on a descriptor the main loop watches.
class HeadLinkThread {
public:
    using Clock = std::chrono::steady_clock;

    struct Event {
        enum Kind {
            kMessage,        // a message nobody waited for (bytes verified as a head message)
            kSendFailed,     // a queued send failed with code
            kReceiveFailed,  // bytes came that made no message (code says why)
            kProbeEnded,     // a probe got no answer; its answer, if any, came as a message
            kQuiet,          // held, and the step that was under way has ended
        };
        Kind kind;
        kesto::comm::ErrorCode code = kesto::comm::kSuccess;
        std::string bytes{};
        bool probe = false;  // the answer of a probe
        // The answer to a command that had given up waiting: it tells how the head
        // is, but nobody waits for it any more.
        bool late = false;
    };

    struct Outcome {
        kesto::comm::ErrorCode sent = kesto::comm::kSuccess;
        kesto::comm::ErrorCode received = kesto::comm::kTimeout;
        std::string answer;
        // The head did not acknowledge the request in time; the exchange was broken off.
        bool unacknowledged = false;
    };

    // Answers to other commands an exchange passes on before it gives up.
    static constexpr int kMaxUnrelatedAnswers = 8;

    HeadLinkThread(std::shared_ptr<kesto::IRawDataTransceiver> transceiver, std::shared_ptr<kesto::ITransport> transport,
                   std::chrono::milliseconds answerTimeout);
    ~HeadLinkThread();
    HeadLinkThread(const HeadLinkThread&) = delete;
    HeadLinkThread& operator=(const HeadLinkThread&) = delete;

    // Readable while events wait.
    int GetEventDescriptor() const { return eventFd_; }
    std::vector<Event> TakeEvents();

    // Queues a message; a failure comes back as an event.
    void Send(std::string message);
    // Sends and waits until the answer with the awaited function came, the link
    // failed or the deadline passed (then kTimeout). A head that has not
    // acknowledged the request by acknowledgeBy is taken as gone: the exchange is
    // broken off and the outcome is kNoConnection, so that a head lost since the
    // last exchange costs the caller that much and not the whole deadline.
    Outcome Execute(std::string message, Head::Function awaited, Clock::time_point acknowledgeBy,
                    Clock::time_point deadline);
    // Queues an exchange nobody waits for: its answer comes as a message event
    // marked as the probe's, its failure as kProbeEnded.
    void Probe(std::string message, Head::Function awaited);

    // While held, the thread leaves the line alone (someone else talks to the head
    // through the same transceiver). Waits for the step under way to end.
    void Hold();
    // The same hold without the wait: the thread starts nothing new, and a step
    // under way ends on its own, and kQuiet comes when it has.
    void Reserve();
    bool IsQuiet();
    void Release();

private:
    struct Job;

    void Run();
    void RunJob(Job& job);
    void ReceiveUnasked();
    void Post(Event event);
    void Wake();
    void WaitForWork();

    std::shared_ptr<kesto::IRawDataTransceiver> transceiver_;
    std::shared_ptr<kesto::ITransport> transport_;
    std::chrono::milliseconds answerTimeout_;
    int eventFd_ = -1;  // thread → main loop
    int wakeFd_ = -1;   // main loop → thread

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::vector<Event> events_;
    bool stop_ = false;
    int holds_ = 0;
    bool busy_ = false;
    Job* running_ = nullptr;  // the exchange on the line, guarded by mutex_
    std::thread thread_;
};

}  // namespace korvan::gas
