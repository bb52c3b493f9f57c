/*
 * Checks the GLib main loop's tasks and the task context that travels with them, and at the end a
 * loop driven by virtual time. Tasks are created through a loop, which hands back a handle; the
 * function's return value, Stop or dropping the handle decides whether the task runs again. Most
 * tests record what ran in a counter or list, turn the loop with RunUntil or RunUntilIdle, and
 * compare the record. The context tests also depend on the standing context, which outlasts a
 * single scope, so each test that sets one clears it again.
 */
#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"

using namespace std::chrono_literals;
using kesto::testing::RunUntil;
using kesto::testing::RunUntilIdle;

namespace {

// A context that stands for a number, and the number of the context the
// work running now is done in (-1: none).
struct NumberedContext : kesto::TaskContext {
    explicit NumberedContext(int v) : value(v) {}
    int value;
};

// A dynamic_cast of null gives null, so having no context and having one of another type both read
// as -1.
int ContextNumberNow()
{
    const auto* numbered = dynamic_cast<const NumberedContext*>(kesto::TaskContext::Current().get());
    return numbered != nullptr ? numbered->value : -1;
}

class MainloopTest : public ::testing::Test {
protected:
    // The test body's locals, its task handles among them, are already gone here, while loop_ is
    // still alive to be turned.
    void TearDown() override { RunUntilIdle(); }
    std::shared_ptr<kesto::glib::Mainloop> loop_ = std::make_shared<kesto::glib::Mainloop>();
};

TEST_F(MainloopTest, TaskReturningFalseRunsOnceAndStops)
{
    int idleRuns = 0;
    int timerRuns = 0;
    auto idle = loop_->CreateIdleTask([&] {
        ++idleRuns;
        return false;
    });
    auto timer = loop_->CreateTimerTask(
        [&] {
            ++timerRuns;
            return false;
        },
        1ms);
    ASSERT_TRUE(RunUntil([&] { return timerRuns > 0; }));
    // The wait above ends with the timer; turning the loop further gives either task the chance to
    // run a wrong second time before the counts are checked.
    RunUntilIdle();
    EXPECT_EQ(idleRuns, 1);
    EXPECT_EQ(timerRuns, 1);
    EXPECT_FALSE(idle->IsActive());
    EXPECT_FALSE(timer->IsActive());
    // Stopping a task that has already ended, even twice, must do nothing.
    idle->Stop();
    idle->Stop();
    EXPECT_FALSE(idle->IsActive());
}

// A context that is resolved as it is used hands a fixed copy, taken when the
// task is posted, to the tasks posted under it and to theirs in turn.
TEST_F(MainloopTest, IdleTasksRunInTheContextOfTheWorkThatPostedThem)
{
    // Fixed stands for the snapshot a task carries, Live for the context that makes it. The lookup
    // below accepts only Fixed, so a task that was handed Live itself would record -1.
    struct Fixed : kesto::TaskContext {
        explicit Fixed(int v) : value(v) {}
        int value;
    };
    struct Live : kesto::TaskContext {
        int* now;
        explicit Live(int* n) : now(n) {}
        std::shared_ptr<const TaskContext> ForPostedTask(const std::shared_ptr<const TaskContext>&) const override
        {
            return std::make_shared<Fixed>(*now);
        }
    };
    const auto seen = [] {
        const auto* fixed = dynamic_cast<const Fixed*>(kesto::TaskContext::Current().get());
        return fixed != nullptr ? fixed->value : -1;
    };
    int now = 1;
    std::vector<int> values;
    std::unique_ptr<kesto::IIdleTask> nested;
    std::unique_ptr<kesto::IIdleTask> first;
    std::unique_ptr<kesto::IIdleTask> outside;
    {
        const kesto::TaskContext::Scope scope(std::make_shared<Live>(&now));
        first = loop_->CreateIdleTask([&] {
            values.push_back(seen());
            // Posted while the first task runs under its snapshot of 1, so it must see 1 as well,
            // although now is 2 by then and the scope has long ended.
            nested = loop_->CreateIdleTask([&] {
                values.push_back(seen());
                return false;
            });
            return false;
        });
        now = 2;  // changed after the post: the task keeps what it took
    }
    EXPECT_EQ(kesto::TaskContext::Current(), nullptr);
    outside = loop_->CreateIdleTask([&] {
        values.push_back(seen());
        return false;
    });
    RunUntilIdle();
    // The first task sees 1, and the one posted outside the scope sees -1. The nested task is
    // queued only when the first one runs, behind the outside one, so its 1 comes last.
    EXPECT_EQ(values, (std::vector<int>{1, -1, 1}));
    EXPECT_EQ(kesto::TaskContext::Current(), nullptr);
}

// Work no scope names (a timer's) runs in the standing context, and the
// tasks it posts take that along; a scope's context comes first.
TEST_F(MainloopTest, WorkNoScopeNamesRunsInTheStandingContext)
{
    using Named = NumberedContext;
    const auto seen = ContextNumberNow;
    std::vector<int> values;
    kesto::TaskContext::SetStanding(std::make_shared<Named>(1));
    // Posted while 1 is the standing context. It runs only after the standing context is cleared,
    // so its value shows that the context was taken at the post.
    auto posted = loop_->CreateIdleTask([&] {
        values.push_back(seen());
        return false;
    });
    {
        const kesto::TaskContext::Scope scope(std::make_shared<Named>(2));
        values.push_back(seen());
    }
    values.push_back(seen());
    kesto::TaskContext::SetStanding(nullptr);
    RunUntilIdle();
    values.push_back(seen());
    // In order: inside the scope (2), after the scope ends (1), the posted task (1), and the
    // test's own code once nothing stands (-1).
    EXPECT_EQ(values, (std::vector<int>{2, 1, 1, -1}));
}

// A scope opened inside another (a screen action's row written for a named
// user, a request's task run within it) gives the outer one back when it ends,
// not the standing one nor none; the tasks posted after it take the outer one.
TEST_F(MainloopTest, AnInnerScopesEndGivesTheOuterOneBack)
{
    using Named = NumberedContext;
    const auto seen = ContextNumberNow;
    std::vector<int> values;
    std::unique_ptr<kesto::IIdleTask> posted;
    // The second round repeats the first with a standing context of 9, to show that the inner
    // scope's end gives back 1 in both, and that only the outer scope's end uncovers what stands
    // below.
    for (const bool standing : {false, true}) {
        kesto::TaskContext::SetStanding(standing ? std::make_shared<Named>(9) : nullptr);
        {
            const kesto::TaskContext::Scope outer(std::make_shared<Named>(1));
            {
                const kesto::TaskContext::Scope inner(std::make_shared<Named>(2));
                values.push_back(seen());
            }
            values.push_back(seen());
            posted = loop_->CreateIdleTask([&] {
                values.push_back(seen());
                return false;
            });
        }
        values.push_back(seen());
        // Run inside the round, so that the posted task has ended before the next round replaces
        // its handle.
        RunUntilIdle();
    }
    kesto::TaskContext::SetStanding(nullptr);
    // Each round records the inner scope, the outer one after it, what is left outside both, and
    // the posted task: 2, 1, -1, 1 without a standing context and 2, 1, 9, 1 with it.
    EXPECT_EQ(values, (std::vector<int>{2, 1, -1, 1, 2, 1, 9, 1}));
}

TEST_F(MainloopTest, DroppedOrStoppedTaskNeverRuns)
{
    int runs = 0;
    auto dropped = loop_->CreateIdleTask([&] {
        ++runs;
        // Returning true asks for more runs, so a task that was not really cancelled would show in
        // the count.
        return true;
    });
    auto stopped = loop_->CreateTimerTask(
        [&] {
            ++runs;
            return true;
        },
        0ms);
    EXPECT_TRUE(stopped->IsActive());
    // Dropping the handle cancels the task just as Stop does, so a handle must be kept for as long
    // as its task should run.
    dropped.reset();
    stopped->Stop();
    EXPECT_FALSE(stopped->IsActive());
    RunUntilIdle();
    EXPECT_EQ(runs, 0);
}

TEST_F(MainloopTest, TaskMayDropItselfFromItsOwnFunction)
{
    std::unique_ptr<kesto::IIdleTask> task;
    int runs = 0;
    task = loop_->CreateIdleTask([&] {
        ++runs;
        // Destroys the handle while its function is still running. The true returned afterwards
        // would ask for another run, but the drop counts for more.
        task.reset();
        return true;
    });
    RunUntilIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(task, nullptr);
}

TEST_F(MainloopTest, IdleAtDefaultPriorityWaitsForMoreUrgentWork)
{
    std::vector<std::string> order;
    // Posted first but expected last: GLib serves lower priority numbers first, so -100 goes ahead
    // of the timer at 0 and the idle default of 200.
    auto idle = loop_->CreateIdleTask([&] {
        order.push_back("idle200");
        return false;
    });
    auto urgent = loop_->CreateIdleTask(
        [&] {
            order.push_back("idle-100");
            return false;
        },
        -100);
    auto timer = loop_->CreateTimerTask(
        [&] {
            order.push_back("timer0");
            return false;
        },
        0ms);
    RunUntil([&] { return order.size() == 3; });
    EXPECT_EQ(order, (std::vector<std::string>{"idle-100", "timer0", "idle200"}));
}

TEST_F(MainloopTest, LongTaskWarningNamesItsKindAndDuration)
{
    kesto::testing::LogCapture log;
    auto slowIdle = loop_->CreateIdleTask([] {
        std::this_thread::sleep_for(11ms);
        return false;
    });
    // The quick timer must add no warning, so that the timer count below stays at 1.
    auto quickTimer = loop_->CreateTimerTask([] { return false; }, 0ms);
    auto slowTimer = loop_->CreateTimerTask(
        [] {
            std::this_thread::sleep_for(11ms);
            return false;
        },
        0ms);
    RunUntil([&] { return !slowIdle->IsActive() && !slowTimer->IsActive() && !quickTimer->IsActive(); });
    EXPECT_EQ(log.Count("Mainloop execution of idle task takes long time: "), 1);
    EXPECT_EQ(log.Count("Mainloop execution of timer task takes long time: "), 1);
    // Goes through whatever was captured, so any other line logged meanwhile must also be a
    // warning that ends in a duration.
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.level, "WARNING");
        EXPECT_EQ(entry.message.substr(entry.message.size() - 3), " us");
    }
}

TEST_F(MainloopTest, FileDescriptorTaskSeesInput)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Glib::IOCondition seen{};
    auto task = loop_->CreateFileDescriptorTask(
        [&](Glib::IOCondition condition) {
            seen = condition;
            char byte;
            // Takes the byte out of the pipe, which proves that the descriptor was readable when
            // the task was called.
            EXPECT_EQ(read(fds[0], &byte, 1), 1);
            return false;
        },
        fds[0]);
    // The pipe is still empty, so the task must not be called and seen keeps its zero value.
    RunUntilIdle();
    EXPECT_EQ(seen, Glib::IOCondition{});
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_TRUE(RunUntil([&] { return seen == Glib::IO_IN; }));
    // The task returned false and has ended, so nothing watches the descriptors when they are
    // closed.
    close(fds[0]);
    close(fds[1]);
}

// Whole-second timers started 400 ms apart come to expire in one turn of the
// loop and then stay together, so the process wakes once for both; ordinary
// timers of the same period would keep their 400 ms apart.
TEST_F(MainloopTest, CoarseTimersStartedApartExpireInTheSameTurns)
{
    // Counts the loop's iterations. Two timers that record the same number expired in the same
    // wake of the process.
    int turn = 0;
    std::vector<int> firstTurns;
    std::vector<int> secondTurns;
    auto first = loop_->CreateCoarseTimerTask(
        [&] {
            firstTurns.push_back(turn);
            return true;
        },
        1s);
    // Declared outside the timer that creates it, since the handle has to outlive that function
    // for the coarse timer to go on.
    std::unique_ptr<kesto::ITimerTask> second;
    auto later = loop_->CreateTimerTask(
        [&] {
            second = loop_->CreateCoarseTimerTask(
                [&] {
                    secondTurns.push_back(turn);
                    return true;
                },
                1s);
            return false;
        },
        400ms);
    const auto context = loop_->Context();
    while (secondTurns.size() < 4 && turn < 100000) {
        ++turn;
        // Blocks until something is due, so a turn stands for one wake rather than a spin; the cap
        // in the condition ends the test if the second timer never gets its four expiries.
        context->iteration(true);
    }
    ASSERT_EQ(secondTurns.size(), 4U);
    // The second timer's first expiry may still round to a second of its own.
    const std::vector<int> settled(secondTurns.begin() + 1, secondTurns.end());
    for (const int secondTurn : settled) {
        EXPECT_NE(std::find(firstTurns.begin(), firstTurns.end(), secondTurn), firstTurns.end())
            << "turn " << secondTurn << " woke for the second timer alone";
    }
}

TEST(VirtualTimeMainloopTest, TimersFollowVirtualTimeInDeadlineOrder)
{
    auto loop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::vector<std::pair<std::string, long>> fired;
    auto now = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(loop->Now()).count(); };
    auto periodic = loop->CreateTimerTask(
        [&] {
            fired.emplace_back("every 40", now());
            return true;
        },
        40ms);
    auto once = loop->CreateTimerTask(
        [&] {
            fired.emplace_back("once 100", now());
            return false;
        },
        kesto::Duration(100'999'999));
    // Turning the loop does not move virtual time, so nothing is due until Advance is called.
    RunUntilIdle();
    EXPECT_TRUE(fired.empty());
    loop->Advance(130ms);
    using Fire = std::pair<std::string, long>;
    // 130 ms hold three periods of 40, at 40, 80 and 120; the next would be 160. Each entry shows
    // its own deadline and not 130, so the clock stops at each timer on the way.
    EXPECT_EQ(fired, (std::vector<Fire>{{"every 40", 40}, {"every 40", 80}, {"once 100", 100}, {"every 40", 120}}));
    EXPECT_FALSE(once->IsActive());
    EXPECT_TRUE(periodic->IsActive());
}

}  // namespace

namespace {

// The task takes too long and then drops its own handle, so the warning, which needs the run's
// duration, has to be written after the handle is gone. It must still name the timer kind.
TEST(MainloopSelfDropTest, SlowTaskDroppingItselfIsStillReported)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    kesto::testing::LogCapture log;
    std::unique_ptr<kesto::ITimerTask> task;
    task = loop->CreateTimerTask(
        [&] {
            std::this_thread::sleep_for(11ms);
            task.reset();
            return true;
        },
        0ms);
    ASSERT_TRUE(kesto::testing::RunUntil([&] { return task == nullptr; }));
    EXPECT_EQ(log.Count("Mainloop execution of timer task takes long time: "), 1);
}

}  // namespace
