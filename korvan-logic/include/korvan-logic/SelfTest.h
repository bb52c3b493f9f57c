#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <forward_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/SelfTest.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/IReportStore.h"

namespace korvan {

// Runs every registered self-test as one procedure: each test runs once as its own
// main-loop idle task and adds its outcomes to one shared result list, which the
// caller collects when the procedure has finished.
//
// Trigger, registration and IsSelfTestFinished belong to the main-loop thread.
// WaitForSelfTestResults may also be called from another thread: it waits until
// every test of the procedure has run, or at most the wait limit.
class SelfTest : public sigc::trackable {
public:
    using Results = std::vector<kesto::SelfTestResult>;

    static constexpr std::chrono::milliseconds kDefaultWaitLimit{60000};

    explicit SelfTest(std::shared_ptr<kesto::IMainloop> mainloop,
                      std::chrono::milliseconds waitLimit = kDefaultWaitLimit);
    ~SelfTest();

    SelfTest(const SelfTest&) = delete;
    SelfTest& operator=(const SelfTest&) = delete;

    // The row that tells a procedure triggered and never finished (the head
    // did not come on at once; the program's end at the next start).
    static constexpr const char* kInterruptedMessage = "Self test interrupted";

    // store: where the procedure's end is kept from its "triggered" row to its
    // "finished" row, so that one the program's end cuts off is told at the
    // next start; none keeps nothing.
    void Initialize(std::shared_ptr<report::IAudittrailWriter> writer,
                    std::shared_ptr<report::IReportStore> store = nullptr);
    // Refused (and the test dropped) while a procedure is running.
    void RegisterSelfTest(std::shared_ptr<kesto::ISelfTestable> test);
    // Starts a procedure; false while one is running (its results not yet collected).
    // triggerRecorded: the request for it wrote its "triggered" row already.
    bool TriggerSelfTestProcedure(bool triggerRecorded = false);
    // The "triggered" row of a request taken now and carried out later (once
    // the head is on), written as the request is taken.
    void RecordTrigger();
    // The procedure asked for will not run (its head did not come on): its
    // end is told now.
    void CutOff();
    // True when every test of the procedure has run (also with no procedure).
    bool IsSelfTestFinished();
    // Waits for the tests of the procedure, ends it and returns the results: the
    // same list every time, kept until the next procedure clears it. When the wait
    // limit passes first, the procedure stays running and a copy of the outcomes
    // collected so far is returned.
    std::shared_ptr<Results> WaitForSelfTestResults();

private:
    void RunTest(const std::shared_ptr<kesto::ISelfTestable>& test);
    void WriteAudit(int category, const char* message);
    // Under mutex_: the end kept once a "triggered" row is written, given up
    // once the "finished" row is.
    // Also fixes the procedure's starter, whom its "finished" row names
    // whoever reads the results first, and on whichever thread.
    void KeepEnd();
    void EndRowWritten();

    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::chrono::milliseconds waitLimit_;
    std::thread::id loopThread_;

    std::mutex mutex_;
    std::condition_variable finishedChanged_;
    std::vector<std::shared_ptr<kesto::ISelfTestable>> tests_;
    std::shared_ptr<Results> results_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<report::IReportStore> store_;
    bool endKept_ = false;
    // Whoever triggered the procedure under way (nobody: no author given).
    std::shared_ptr<const kesto::TaskContext> starter_;
    bool running_ = false;
    std::size_t scheduled_ = 0;
    std::size_t finished_ = 0;
    std::forward_list<std::unique_ptr<kesto::IIdleTask>> tasks_;
};

}  // namespace korvan
