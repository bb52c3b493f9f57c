#include "korvan-logic/SelfTest.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/report/LaterRows.h"
#include "korvan-logic/report/NamedActor.h"

namespace korvan {
namespace {
constexpr int kCategoryWarning = 1;
constexpr int kCategoryTechnical = 5;
}  // namespace

SelfTest::SelfTest(std::shared_ptr<kesto::IMainloop> mainloop, std::chrono::milliseconds waitLimit) :
    mainloop_(std::move(mainloop)),
    waitLimit_(waitLimit),
    loopThread_(std::this_thread::get_id()),
    results_(std::make_shared<Results>())
{
}

SelfTest::~SelfTest()
{
    tasks_.clear();
}

void SelfTest::Initialize(std::shared_ptr<report::IAudittrailWriter> writer,
                          std::shared_ptr<report::IReportStore> store)
{
    LOG(TRACE) << "Init self test";
    std::lock_guard lock(mutex_);
    writer_ = std::move(writer);
    store_ = std::move(store);
}

void SelfTest::RegisterSelfTest(std::shared_ptr<kesto::ISelfTestable> test)
{
    std::lock_guard lock(mutex_);
    if (running_) {
        LOG(WARNING) << "Could not register self test while self test procedure is running";
        return;
    }
    tests_.push_back(std::move(test));
}

void SelfTest::RecordTrigger()
{
    const std::lock_guard lock(mutex_);
    WriteAudit(kCategoryTechnical, "Self test was triggered");
    KeepEnd();
}

void SelfTest::CutOff()
{
    const std::lock_guard lock(mutex_);
    if (endKept_ && !running_ && store_) {
        store_->CutOffProcedure(report::IReportStore::Procedure::kSelfTest);
        endKept_ = false;
    }
}

bool SelfTest::TriggerSelfTestProcedure(bool triggerRecorded)
{
    std::unique_lock lock(mutex_);
    LOG(TRACE) << "Self test triggered with" << tests_.size() << " tests";
    if (!triggerRecorded) {
        WriteAudit(kCategoryTechnical, "Self test was triggered");
        KeepEnd();
    }
    if (running_) {
        LOG(WARNING) << "Self test is already running";
        WriteAudit(kCategoryWarning, "Self test has not started. Self test is already running");
        return false;
    }
    running_ = true;
    results_->clear();
    // Handles of the previous procedure are dropped here, on the main-loop thread,
    // in case they were collected from another thread.
    tasks_.clear();
    scheduled_ = tests_.size();
    finished_ = 0;
    for (const auto& test : tests_) {
        LOG(TRACE) << "Create idle self test task";
        tasks_.push_front(mainloop_->CreateIdleTask(
            [this, test] {
                RunTest(test);
                return false;
            },
            kesto::IMainloop::kDefaultIdlePriority));
    }
    return true;
}

void SelfTest::RunTest(const std::shared_ptr<kesto::ISelfTestable>& test)
{
    LOG(TRACE) << "Run idle self test task";
    // The test fills its own list, so a waiter on another thread never sees the
    // shared list while it changes.
    auto outcomes = std::make_shared<Results>();
    test->RunSelfTest(outcomes);
    {
        std::lock_guard lock(mutex_);
        results_->insert(results_->end(), outcomes->begin(), outcomes->end());
        ++finished_;
    }
    finishedChanged_.notify_all();
}

bool SelfTest::IsSelfTestFinished()
{
    std::lock_guard lock(mutex_);
    return finished_ >= scheduled_;
}

std::shared_ptr<SelfTest::Results> SelfTest::WaitForSelfTestResults()
{
    std::unique_lock lock(mutex_);
    // Waiting on the count, not on the tasks' state: a test counts as finished in
    // the same locked step that stores its outcomes, so no wake-up can be missed.
    if (!finishedChanged_.wait_for(lock, waitLimit_, [this] { return finished_ >= scheduled_; })) {
        LOG(WARNING) << "Self test results incomplete after " << waitLimit_.count() << " ms: " << finished_ << " of "
                     << scheduled_ << " tests finished";
        return std::make_shared<Results>(*results_);
    }
    if (running_) {
        running_ = false;
        // The procedure's row, whoever reads its results first.
        const kesto::TaskContext::Scope starter(starter_ ? starter_ : report::Nobody());
        WriteAudit(kCategoryTechnical, report::later_rows::kSelfTestFinished);
        EndRowWritten();
    }
    // Task handles belong to the main-loop thread; from another thread they are
    // left to the next procedure (they have all run by now).
    if (std::this_thread::get_id() == loopThread_) {
        tasks_.clear();
    }
    return results_;
}

void SelfTest::KeepEnd()
{
    // One kept end for the procedure running or asked for: a trigger refused
    // while it runs must not tell it as cut off.
    if (!endKept_) {
        starter_ = report::FixedAuthor();
    }
    if (!endKept_ && store_) {
        endKept_ = store_->KeepProcedureEnd(kInterruptedMessage, report::IReportStore::Procedure::kSelfTest);
    }
}

void SelfTest::EndRowWritten()
{
    if (endKept_ && store_) {
        store_->EndProcedure(report::IReportStore::Procedure::kSelfTest);
    }
    endKept_ = false;
}

void SelfTest::WriteAudit(int category, const char* message)
{
    if (writer_) {
        writer_->Write(category, message);
    }
}

}  // namespace korvan
