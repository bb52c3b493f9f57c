// A termination signal ends the program, wherever it falls on the way from a
// RESTART tap to the program run anew. Each case runs in a child process of
// its own, which its exit status describes.

#include <gtest/gtest.h>

#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "korvan-logic/Startup.h"
#include "korvan-logic/TerminationSignals.h"

namespace korvan {
namespace {

constexpr int kEnded = 0;     // StartProgramAgain returned 0 without running the program
constexpr int kRunAgain = 10;  // the program would have been run again
constexpr int kCarried = 20;   // run again with the signal held back and pending

bool HeldAndPending(int signal)
{
    sigset_t blocked;
    sigset_t pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    sigpending(&pending);
    return sigismember(&blocked, signal) == 1 && sigismember(&pending, signal) == 1;
}

// The program's run again, as the test sees it: the child ends with kRunAgain,
// or kCarried when a termination signal waits held back for the new run.
int FakeExec(char** /*argv*/)
{
    std::_Exit(HeldAndPending(SIGTERM) ? kCarried : kRunAgain);
}

char* gArguments[] = {const_cast<char*>("korvan-app"), nullptr};

[[noreturn]] void EndWith(int status)
{
    std::_Exit(status);
}

class TerminationSignalsTest : public ::testing::Test {
protected:
    TerminationSignalsTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TerminationSignalsTest, WithoutASignalTheProgramIsRunAgain)
{
    EXPECT_EXIT(
        {
            TerminationSignals::Watch({});
            if (!StartAgainAfterRun(true)) {
                EndWith(1);
            }
            EndWith(StartProgramAgain(gArguments, &FakeExec));
        },
        ::testing::ExitedWithCode(kRunAgain), "");
}

// A signal before the decision: no start again.
TEST_F(TerminationSignalsTest, ASignalDuringTheRunEndsIt)
{
    EXPECT_EXIT(
        {
            TerminationSignals::Watch({});
            raise(SIGTERM);
            EndWith(StartAgainAfterRun(true) ? 1 : kEnded);
        },
        ::testing::ExitedWithCode(kEnded), "");
}

// The signals of the run's teardown, between the decision and the exec: on
// the main thread (held back), and on a thread that lets them through, as the
// run's other threads do.
TEST_F(TerminationSignalsTest, ASignalAfterTheDecisionEndsTheProgramInsteadOfRunningItAgain)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        EXPECT_EXIT(
            {
                TerminationSignals::Watch({});
                if (!StartAgainAfterRun(true)) {
                    EndWith(1);
                }
                raise(signal);
                EndWith(StartProgramAgain(gArguments, &FakeExec));
            },
            ::testing::ExitedWithCode(kEnded), "")
            << signal;
    }
    EXPECT_EXIT(
        {
            TerminationSignals::Watch({});
            std::mutex mutex;
            std::condition_variable changed;
            bool decided = false;
            // Started before the decision: this thread lets the signals through.
            std::thread other([&] {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return decided; });
                raise(SIGTERM);
            });
            const bool again = StartAgainAfterRun(true);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                decided = true;
            }
            changed.notify_all();
            other.join();
            EndWith(again ? StartProgramAgain(gArguments, &FakeExec) : 1);
        },
        ::testing::ExitedWithCode(kEnded), "");
}

// A signal that comes as the program is run again stays pending, held back,
// through the exec; the new run takes it when it starts to watch.
TEST_F(TerminationSignalsTest, ASignalDuringTheExecIsCarriedIntoTheNewRun)
{
    EXPECT_EXIT(
        {
            TerminationSignals::Watch({});
            if (!StartAgainAfterRun(true)) {
                EndWith(1);
            }
            EndWith(StartProgramAgain(gArguments, [](char** argv) {
                raise(SIGTERM);
                return FakeExec(argv);
            }));
        },
        ::testing::ExitedWithCode(kCarried), "");
    EXPECT_EXIT(
        {
            TerminationSignals::Hold();
            raise(SIGTERM);
            bool told = false;
            TerminationSignals::Watch([&told] { told = true; });
            for (int turns = 0; !told && turns < 100; ++turns) {
                g_main_context_iteration(nullptr, FALSE);
            }
            EndWith(told && TerminationSignals::Pending() ? kEnded : 1);
        },
        ::testing::ExitedWithCode(kEnded), "");
}

}  // namespace
}  // namespace korvan
