/*
 * Exercises signals whose slots run later, from tasks on a main loop: the order of calls, the
 * lifetimes of arguments, receivers and signals, and disabling, copying, gathering and
 * disconnecting. The tests on the GLib loop emit, let RunUntilIdle run the posted tasks, and
 * compare what the slots recorded. The burst test swaps in a loop that runs nothing and only
 * counts tasks and queries, to bound the cost of many emissions.
 */
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"

using namespace std::chrono_literals;
using kesto::testing::RunUntilIdle;

namespace {

struct Payload {
    std::string text;
};

// Deriving from sigc::trackable makes slots built with mem_fun go empty when the receiver is
// destroyed, which the test of a dead slot relies on. log is not owned and must outlive the
// receiver.
struct Receiver : sigc::trackable {
    std::vector<std::string>* log;
    std::string name;
    void On(const std::string& value) { log->push_back(name + ":" + value); }
};

class SignalTest : public ::testing::Test {
protected:
    // Runs what a test left pending, so that it cannot show up in the next test.
    void TearDown() override { RunUntilIdle(); }
    std::shared_ptr<kesto::glib::Mainloop> loop_ = std::make_shared<kesto::glib::Mainloop>();
    std::vector<std::string> log_;
};

TEST_F(SignalTest, SlotsRunLaterNewestFirstInEmissionOrder)
{
    kesto::Signal<std::string> signal(loop_);
    Receiver a{{}, &log_, "A"};
    Receiver b{{}, &log_, "B"};
    signal.Connect(sigc::mem_fun(a, &Receiver::On));
    signal.Connect(sigc::mem_fun(b, &Receiver::On));

    signal.Emit("1");
    signal.Emit("2");
    EXPECT_TRUE(log_.empty()) << "no slot may run inside the emitter";
    RunUntilIdle();
    // Both calls for "1" come before those for "2"; within one emission B, connected later, runs
    // before A.
    EXPECT_EQ(log_, (std::vector<std::string>{"B:1", "A:1", "B:2", "A:2"}));
}

TEST_F(SignalTest, ArgumentsAreCopiesThatOutliveTheEmitter)
{
    kesto::Signal<std::string> byValue(loop_);
    kesto::Signal<const Payload&> byReference(loop_);
    std::vector<std::string> seen;
    byValue.Connect([&](std::string value) { seen.push_back(value); });
    byReference.Connect([&](const Payload& value) { seen.push_back(value.text); });
    {
        std::string text = "first";
        byValue.Emit(text);
        // Changed after the emission but before the slot runs: the slot must still see "first".
        text = "changed";
        byReference.Emit(Payload{std::string(64, 'x')});  // a temporary, gone before the slot runs
    }
    RunUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", std::string(64, 'x')}));
}

TEST_F(SignalTest, LateConnectionMissesEarlierEmission)
{
    kesto::Signal<> signal(loop_);
    int early = 0;
    int late = 0;
    signal.Connect([&] { ++early; });
    signal.Emit();
    // Connected while the task of the first emission still waits. Only slots present at the
    // emission count, so late stays 0.
    signal.Connect([&] { ++late; });
    RunUntilIdle();
    EXPECT_EQ(early, 1);
    EXPECT_EQ(late, 0);
}

TEST_F(SignalTest, DeadOrBlockedSlotIsSkipped)
{
    kesto::Signal<std::string> signal(loop_);
    auto gone = std::make_unique<Receiver>(Receiver{{}, &log_, "gone"});
    Receiver blocked{{}, &log_, "blocked"};
    signal.Connect(sigc::mem_fun(*gone, &Receiver::On));
    sigc::slot<void(std::string)> blockedSlot = sigc::mem_fun(blocked, &Receiver::On);
    blockedSlot.block();
    signal.Connect(blockedSlot);

    signal.Emit("x");
    gone.reset();  // its target dies after the emission, before the task runs
    RunUntilIdle();
    EXPECT_TRUE(log_.empty());
    // The dead connection is dropped; emitting again is harmless.
    signal.Emit("y");
    RunUntilIdle();
    EXPECT_TRUE(log_.empty());
}

TEST_F(SignalTest, DisabledSignalPostsNothingAndDoesNotReplay)
{
    kesto::Signal<int> signal(loop_);
    std::vector<int> seen;
    signal.Connect([&](int value) { seen.push_back(value); });
    signal.Disable();
    signal.Emit(1);
    // Zero means that no task was posted, not merely that a task found nothing to call.
    EXPECT_EQ(RunUntilIdle(), 0) << "a disabled signal must not post tasks";
    signal.Enable();
    signal.Emit(2);
    RunUntilIdle();
    // The 1 is lost rather than kept for Enable, so only the 2 arrives.
    EXPECT_EQ(seen, std::vector<int>{2});
}

TEST_F(SignalTest, NoConnectionNoTask)
{
    kesto::Signal<int> signal(loop_);
    signal.Emit(1);
    EXPECT_EQ(RunUntilIdle(), 0);
}

TEST_F(SignalTest, DestroyedSignalCancelsPendingCalls)
{
    // Declared outside the block, so a call wrongly made after the signal's end would be counted
    // instead of touching a dead variable.
    int calls = 0;
    {
        kesto::Signal<int> signal(loop_);
        signal.Connect([&](int) { ++calls; });
        signal.Emit(1);
        signal.Emit(2);
    }
    RunUntilIdle();
    EXPECT_EQ(calls, 0);
}

TEST_F(SignalTest, CopyKeepsConnectionsButNotPendingCalls)
{
    kesto::Signal<int> original(loop_);
    std::vector<int> seen;
    original.Connect([&](int value) { seen.push_back(value); });
    original.Emit(1);
    kesto::Signal<int> copy(original);
    copy.Emit(2);
    RunUntilIdle();
    // The 1 comes once, from the original's pending call. Had the copy taken that call over too, 1
    // would appear twice.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// A work that gathers its emissions has their slots made before it ends, each
// once, those they emit in turn included; what it dropped is not made, and
// what was emitted outside the scope stays with the loop.
TEST_F(SignalTest, GatheredDeliveriesAreMadeOnceBeforeTheWorkEnds)
{
    kesto::Signal<std::string> signal(loop_);
    kesto::Signal<std::string> further(loop_);
    signal.Connect([&](const std::string& value) {
        log_.push_back("signal:" + value);
        further.Emit(value);
    });
    further.Connect([&](const std::string& value) { log_.push_back("further:" + value); });
    // Emitted before a gathering scope exists, so Deliver must leave it to the loop.
    signal.Emit("before");
    {
        kesto::SignalDeliveries deliveries;
        signal.Emit("1");
        {
            // This signal is destroyed before Deliver runs, so its gathered delivery has no owner
            // left and is skipped.
            kesto::Signal<std::string> dropped(loop_);
            dropped.Connect([&](const std::string& value) { log_.push_back("dropped:" + value); });
            dropped.Emit("2");
        }
        {
            // While inner lives it is the thread's current scope, so "3" is queued there and not
            // with deliveries.
            kesto::SignalDeliveries inner;
            signal.Emit("3");
        }
        EXPECT_TRUE(log_.empty());
        // The slot for "1" emits further while deliveries is the current scope again. That adds to
        // the queue being worked through, so "further:1" is made in this same call.
        deliveries.Deliver();
        // "3" was the inner scope's: it did not deliver, so the loop does.
        EXPECT_EQ(log_, (std::vector<std::string>{"signal:1", "further:1"}));
        log_.clear();
    }
    RunUntilIdle();
    // "before" and "3" were both posted before any slot ran on the loop. The further emissions are
    // posted by those slots, so they come after both.
    EXPECT_EQ(log_, (std::vector<std::string>{"signal:before", "signal:3", "further:before", "further:3"}));
}

TEST_F(SignalTest, SlowSlotIsReported)
{
    kesto::testing::LogCapture log;
    kesto::Signal<> signal(loop_);
    // This slot sleeps long enough to be reported and the empty one is not, so exactly one line is
    // expected.
    signal.Connect([] { std::this_thread::sleep_for(3ms); });
    signal.Connect([] {});
    signal.Emit();
    RunUntilIdle();
    EXPECT_EQ(log.Count("Mainloop execution of signal slot takes long time: "), 1);
}

}  // namespace

namespace {

TEST(SignalDisconnectTest, DisconnectedSlotMissesPendingAndLaterEmissions)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    kesto::Signal<int> signal(loop);
    std::vector<std::string> seen;
    const auto first = signal.Connect([&](int value) { seen.push_back("first:" + std::to_string(value)); });
    signal.Connect([&](int value) { seen.push_back("second:" + std::to_string(value)); });
    signal.Emit(1);
    // The task for 1 is still waiting here. Disconnecting takes the slot out of that emission as
    // well as later ones, so "first:1" never appears.
    signal.Disconnect(first);
    signal.Emit(2);
    RunUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"second:1", "second:2"}));
}

}  // namespace

namespace {

// A loop that runs nothing by itself: it counts how often the signal asks its
// tasks whether they are still waiting, and how many tasks are alive.
struct CountingLoop : kesto::IMainloop {
    // Held through a shared_ptr by the loop and its tasks, so that a task's destructor can still
    // count down if it outlives the loop.
    struct Counts {
        std::size_t activeQueries = 0;
        std::size_t liveTasks = 0;
    };
    struct Task : kesto::IIdleTask {
        Task(std::shared_ptr<Counts> counts, bool active) : counts(std::move(counts)), active(active)
        {
            // The parameter of the same name has been moved from and is null here, hence this->.
            ++this->counts->liveTasks;
        }
        ~Task() override { --counts->liveTasks; }
        void Stop() override { active = false; }
        bool IsActive() const override
        {
            ++counts->activeQueries;
            return active;
        }
        std::shared_ptr<Counts> counts;
        bool active;
    };

    void Run() override {}
    bool Iteration() override { return false; }
    void Quit() override {}
    // The callback is dropped, so no slot ever runs; the returned task only answers whether it is
    // active.
    std::unique_ptr<kesto::IIdleTask> CreateIdleTask(std::function<bool()>, int) override
    {
        // Either nothing runs, or every task but the first has finished by the next emission.
        const bool first = created++ == 0;
        return std::make_unique<Task>(counts, first || !finishAllButFirst);
    }
    std::unique_ptr<kesto::ITimerTask> CreateTimerTask(std::function<bool()>, std::chrono::milliseconds,
                                                       int) override
    {
        return nullptr;
    }
    std::unique_ptr<kesto::ITimerTask> CreateTimerTask(std::function<bool()>, kesto::Duration, int) override
    {
        return nullptr;
    }
    std::unique_ptr<kesto::IFileDescriptorTask> CreateFileDescriptorTask(std::function<bool(Glib::IOCondition)>,
                                                                         int, int) override
    {
        return nullptr;
    }

    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    std::size_t created = 0;
    bool finishAllButFirst = false;
};

TEST(SignalBurstTest, BurstCostsLinearTimeAndFinishedTasksAreDropped)
{
    // The bound of 4 queries for each emission allows 80000, while a full rescan would need about
    // 20000 * 20000 / 2.
    constexpr std::size_t kEmissions = 20000;
    auto loop = std::make_shared<CountingLoop>();
    {
        kesto::Signal<int> signal(loop);
        signal.Connect([](int) {});
        for (std::size_t i = 0; i < kEmissions; ++i) {
            signal.Emit(static_cast<int>(i));
        }
        // A rescan of every waiting task on each emission would ask about 2 * 10^8 times.
        EXPECT_LT(loop->counts->activeQueries, 4 * kEmissions);
        // No task has finished yet, so each emission must still have its own; a missing one would
        // be a lost call.
        EXPECT_EQ(loop->counts->liveTasks, kEmissions);
    }

    // The oldest task still waits, so the tasks finished after it are only dropped
    // by the occasional whole sweep.
    loop->created = 0;
    // With created back at 0, the first task of the new signal is the one that stays active. The
    // 20000 tasks of the signal destroyed above must be gone too, or the last check fails.
    loop->finishAllButFirst = true;
    kesto::Signal<int> signal(loop);
    signal.Connect([](int) {});
    for (std::size_t i = 0; i < kEmissions; ++i) {
        signal.Emit(static_cast<int>(i));
    }
    // The waiting first task and those finished since the last sweep may remain, so the check is a
    // bound well below 20000 and not an exact count.
    EXPECT_LT(loop->counts->liveTasks, 200U);
}

}  // namespace
