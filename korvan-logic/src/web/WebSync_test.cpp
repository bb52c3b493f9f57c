// The web's hand-off to the main loop at its close and at the program's exit:
// what still runs, what is answered 503, and which threads end.
#include "korvan-logic/web/WebSync.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "kesto-utils/CommandRunner.h"
#include "kesto-utils/OffLoopWorks.h"
#include "korvan-logic/core/AppComponents.h"
#include "web/WebTestSupport.h"

namespace korvan::web {
namespace {

// Runs the default main context until done holds; generous, as it ends when it holds.
bool PumpLoopUntil(const std::function<bool()>& done)
{
    for (int turn = 0; turn < 60000 && !done(); ++turn) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return done();
}

// The answer a call gets: its status lands in status (-1 for none).
std::function<void(OutgoingResponsePtr, std::exception_ptr)> StatusInto(std::atomic<int>& status)
{
    return [&status](OutgoingResponsePtr response, std::exception_ptr) { status = response ? response->status : -1; };
}

// Submits a work whose long part runs part and then answers 200; the status
// the call is answered with lands in status.
void SubmitLongPart(WebSync& sync, const char* name, std::function<void()> part, std::atomic<int>& status)
{
    sync.Submit(
        [part = std::move(part)](core::AppComponents*) {
            return Response::OffLoop([part]() -> MainLoopStep {
                part();
                return [](core::AppComponents*) { return Response::Empty(200); };
            });
        },
        name, false, false, std::nullopt, StatusInto(status));
}

// A step that comes after the hand-off was closed does not run: at the exit
// what it would use is going (a login's step would call a controller already
// taken away), and a further long part would start a thread nothing joins.
// The call is answered 503 instead.
TEST(WebSyncCloseTest, AStepAfterTheCloseDoesNotRun)
{
    auto components = std::make_shared<core::AppComponents>(core::AppComponents::Members{});
    WebSync sync(components);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> firstBegun{false};
    std::atomic<bool> stepRan{false};
    std::atomic<bool> secondRan{false};
    std::atomic<int> status{0};
    sync.Submit(
        [&](core::AppComponents*) {
            return Response::OffLoop([&, released]() -> MainLoopStep {
                firstBegun = true;
                released.wait();
                return [&](core::AppComponents*) {
                    stepRan = true;
                    return Response::OffLoop([&]() -> MainLoopStep {
                        secondRan = true;
                        return [](core::AppComponents*) { return Response::Empty(200); };
                    });
                };
            });
        },
        "two long parts", false, false, std::nullopt, StatusInto(status));
    ASSERT_TRUE(PumpLoopUntil([&] { return firstBegun.load(); }));
    release.set_value();
    sync.Close();
    ASSERT_TRUE(PumpLoopUntil([&] { return status.load() != 0; }));
    EXPECT_EQ(status.load(), 503);
    EXPECT_FALSE(stepRan.load()) << "the step after the close";
    EXPECT_FALSE(secondRan.load());
}

// A call whose turn the watchdog gave up, because the loop did not come to it
// before its start deadline, still waits on the loop: once the hand-off is
// closed its work does not run, and so no long part starts on a thread that
// nothing would join (it would outlive the program's objects and its log).
TEST(WebSyncCloseTest, AWorkGivenUpBeforeItBeganDoesNotRunAfterTheClose)
{
    auto components = std::make_shared<core::AppComponents>(core::AppComponents::Members{});
    WebSync sync(components);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto status = std::make_shared<std::atomic<int>>(0);
    sync.Submit(
        [ran](core::AppComponents*) {
            *ran = true;
            return Response::OffLoop([]() -> MainLoopStep {
                return [](core::AppComponents*) { return Response::Empty(200); };
            });
        },
        "a long read", false, false, std::nullopt, StatusInto(*status));
    // The loop is not run: the watchdog answers once the start deadline has passed.
    for (int turn = 0; turn < 1200 && status->load() == 0; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status->load(), 500);
    sync.Close();
    const auto begun = kesto::OffLoopWorks::Program().Begun(kesto::OffLoopKind::kWebWork);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran->load());
    EXPECT_EQ(kesto::OffLoopWorks::Program().Begun(kesto::OffLoopKind::kWebWork), begun);
}

// A call whose turn the watchdog gave up before the loop came to it has its
// 500: its client was told it failed and may send it again, so its work never
// runs later (a POST that adds a user would act twice). The call behind it
// does not wait for the abandoned one and runs on the loop's next turn.
TEST(WebSyncGivenUpTest, AWorkAnswered500BeforeItBeganNeverRunsAndTheNextOneDoes)
{
    auto components = std::make_shared<core::AppComponents>(core::AppComponents::Members{});
    WebSync sync(components);
    std::atomic<int> firstRuns{0};
    std::atomic<int> firstStatus{0};
    std::atomic<int> secondStatus{0};
    sync.Submit(
        [&firstRuns](core::AppComponents*) {
            ++firstRuns;
            return Response::Empty(200);
        },
        "Add user", false, false, std::nullopt, StatusInto(firstStatus));
    sync.Submit([](core::AppComponents*) { return Response::Empty(200); }, "Next", false, false, std::nullopt,
                StatusInto(secondStatus));
    // The loop is held: the watchdog answers once the start deadline has passed.
    for (int turn = 0; turn < 1200 && firstStatus.load() == 0; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(firstStatus.load(), 500);
    ASSERT_TRUE(PumpLoopUntil([&] { return secondStatus.load() != 0; }));
    EXPECT_EQ(secondStatus.load(), 200);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(firstRuns.load(), 0);
}

// The exit's ask ends a web work's program too: a long part waiting for one
// (a report export's "zip") ends at once instead of holding the exit for its
// whole bound. Asks the program's works to end: a process of its own.
TEST(WebSyncCloseTest, TheExitsAskKillsTheProgramALongPartWaitsFor)
{
    auto components = std::make_shared<core::AppComponents>(core::AppComponents::Members{});
    WebSync sync(components);
    std::atomic<bool> begun{false};
    std::atomic<bool> killedOrRefused{false};
    std::atomic<int> status{0};
    SubmitLongPart(
        sync, "a long program",
        [&] {
            begun = true;
            const auto result = kesto::CommandRunner().Run({"sleep", "600"}, std::nullopt);
            killedOrRefused = !result || (WIFSIGNALED(result->status) && WTERMSIG(result->status) == SIGKILL);
        },
        status);
    ASSERT_TRUE(PumpLoopUntil([&] { return begun.load(); }));
    // Far below the program's length: a work still waiting for it is left.
    const auto left = kesto::OffLoopWorks::Program().EndWorks(std::chrono::seconds(20));
    EXPECT_TRUE(left.empty()) << "the web work still waits for its program";
    EXPECT_TRUE(killedOrRefused.load());
    ASSERT_TRUE(PumpLoopUntil([&] { return status.load() != 0; }));
}

// Once the exit has asked the program's works to end, no long part starts:
// the exit waits for none begun after its ask, and the part would outlive
// what it reads. The call is answered 503. Asks the program's works to end:
// a process of its own.
TEST(WebSyncCloseTest, NoLongPartStartsOnceTheExitHasAsked)
{
    auto components = std::make_shared<core::AppComponents>(core::AppComponents::Members{});
    WebSync sync(components);
    EXPECT_TRUE(kesto::OffLoopWorks::Program().EndWorks(std::chrono::seconds(20)).empty());
    std::atomic<bool> longPartRan{false};
    std::atomic<int> status{0};
    SubmitLongPart(sync, "a long read", [&] { longPartRan = true; }, status);
    ASSERT_TRUE(PumpLoopUntil([&] { return status.load() != 0; }));
    EXPECT_EQ(status.load(), 503);
    EXPECT_FALSE(longPartRan.load());
    EXPECT_EQ(kesto::OffLoopWorks::Program().Running(kesto::OffLoopKind::kWebWork), 0U);
}

// Closing the hand-off lets the aside task that runs finish and answers
// those not begun 503: none of them is dropped without an answer.
TEST(WebSyncCloseTest, AsideTasksNotBegunAreAnswered503)
{
    auto components = std::make_shared<core::AppComponents>(core::AppComponents::Members{});
    WebSync sync(components);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> firstBegun{false};
    std::atomic<bool> secondQueued{false};
    std::atomic<bool> secondRan{false};
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    sync.Submit(
        [&, released](core::AppComponents*) {
            return Response::Aside([&, released]() -> OutgoingResponsePtr {
                firstBegun = true;
                released.wait();
                return Response::Empty(200);
            });
        },
        "running", false, false, std::nullopt, StatusInto(first));
    sync.Submit(
        [&](core::AppComponents*) {
            secondQueued = true;
            return Response::Aside([&]() -> OutgoingResponsePtr {
                secondRan = true;
                return Response::Empty(200);
            });
        },
        "queued", false, false, std::nullopt, StatusInto(second));
    ASSERT_TRUE(PumpLoopUntil([&] { return firstBegun && secondQueued; }));
    // The running task ends once the hand-off is closed, which a call then
    // submitted tells at once with its 503.
    std::atomic<bool> closing{false};
    std::thread releaser([&] {
        while (!closing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (;;) {
            const auto probe = std::make_shared<std::atomic<int>>(0);
            sync.Submit([](core::AppComponents*) { return Response::Empty(200); }, "probe", false, false,
                        std::nullopt, [probe](OutgoingResponsePtr response, std::exception_ptr) {
                            *probe = response ? response->status : -1;
                        });
            if (*probe == 503) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        release.set_value();
    });
    closing = true;
    sync.Close();
    releaser.join();
    EXPECT_EQ(first.load(), 200);
    EXPECT_EQ(second.load(), 503);
    EXPECT_FALSE(secondRan.load());
}

}  // namespace
}  // namespace korvan::web
