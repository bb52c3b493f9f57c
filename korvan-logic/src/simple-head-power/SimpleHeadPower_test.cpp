#include "korvan-logic/simple-head-power/SimpleHeadPower.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/CoreTestSupport.h"
#include "kesto-hal/GpioFake.h"

namespace korvan {
namespace {

using Id = SimpleHeadPowerStateId;
using namespace std::chrono_literals;

class SimpleHeadPowerTest : public core::testing::CoreTest {
protected:
    // ownClock false: the head power keeps the clock it was made with.
    void Make(bool simulated, kesto::Duration delay = 2000ms, bool ownClock = true)
    {
        power = simulated ? std::make_unique<SimpleHeadPower>(SimpleHeadPower::Simulated{}, mainloop, controller,
                                                              powerLine, bootLine, readyLine, delay)
                          : std::make_unique<SimpleHeadPower>(mainloop, controller, powerLine, bootLine, readyLine,
                                                              delay);
        if (ownClock) {
            power->SetClock([this] { return mainloop->Now(); });
        }
        power->stateChanged.Connect([this](Id id) { changes.push_back(id); });
        Tick(9);  // the start-up TurnedOff watches a silent head for two seconds
        ASSERT_TRUE(power->IsStateEntered());
        ASSERT_EQ(power->GetStateId(), Id::TurnedOff);
        changes.clear();
    }

    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            mainloop->Advance(SimpleHeadPower::kTick);
            Run();
        }
    }

    // Ticks until the state is entered; the number of ticks it took.
    int TicksUntil(Id id, int limit = 400)
    {
        for (int i = 1; i <= limit; ++i) {
            Tick();
            if (power->GetStateId() == id && power->IsStateEntered()) {
                return i;
            }
        }
        return -1;
    }

    PowerStateCallback Record(std::vector<Id>* into)
    {
        return [into](Id id) { into->push_back(id); };
    }

    bool Level(const std::shared_ptr<kesto::GpioFake>& line) { return line->GetGpio().value_or(false); }

    std::shared_ptr<kesto::GpioFake> powerLine = std::make_shared<kesto::GpioFake>("power");
    std::shared_ptr<kesto::GpioFake> bootLine = std::make_shared<kesto::GpioFake>("boot");
    std::shared_ptr<kesto::GpioFake> readyLine = std::make_shared<kesto::GpioFake>("ready");
    std::unique_ptr<SimpleHeadPower> power;
    std::vector<Id> changes;
};

TEST_F(SimpleHeadPowerTest, TurnOnReportsReadyOnceTheHeadRaisesItsLine)
{
    Make(false);
    std::vector<Id> calls;
    EXPECT_TRUE(power->TurnOn(Record(&calls)));
    Tick(2);
    EXPECT_TRUE(Level(powerLine));
    EXPECT_FALSE(Level(bootLine));
    EXPECT_TRUE(calls.empty());
    // Asked again while the head is still coming up: told once it is up, not now.
    std::vector<Id> early;
    EXPECT_TRUE(power->TurnOn(Record(&early)));
    Tick();
    EXPECT_TRUE(early.empty());
    readyLine->SetGpio(true);
    EXPECT_EQ(TicksUntil(Id::Ready), 1);
    EXPECT_EQ(calls, std::vector<Id>{Id::Ready});
    EXPECT_EQ(early, std::vector<Id>{Id::Ready});
    EXPECT_EQ(changes, std::vector<Id>{Id::Ready});

    // Already there: the callback runs at once.
    calls.clear();
    EXPECT_TRUE(power->TurnOn(Record(&calls)));
    EXPECT_EQ(calls, std::vector<Id>{Id::Ready});
}

TEST_F(SimpleHeadPowerTest, IdleReadyHeadGoesOffAfterTheDelay)
{
    Make(true);
    Tick();
    EXPECT_FALSE(power->IsTicking()) << "off with nothing queued";
    power->TurnOn({});
    EXPECT_TRUE(power->IsTicking());
    ASSERT_GT(TicksUntil(Id::Ready), 0);
    const auto readyAt = mainloop->Now();
    while (power->GetStateId() == Id::Ready && mainloop->Now() - readyAt < 10s) {
        Tick();
    }
    // Off is requested on the first tick with three whole seconds idle and
    // taken on the next.
    EXPECT_EQ(mainloop->Now() - readyAt, 3250ms);
    EXPECT_TRUE(log.Contains("Auto turning off simple head power"));
    EXPECT_GT(TicksUntil(Id::TurnedOff), 0);
    EXPECT_FALSE(Level(powerLine));
    Tick();
    EXPECT_FALSE(power->IsTicking()) << "off again";

    // A head in use stays on, and a queued turn-off waits for it.
    power->TurnOn({});
    ASSERT_GT(TicksUntil(Id::Ready), 0);
    head->asyncJobRunning = true;
    Tick(40);
    power->TurnOff({});
    Tick(4);
    EXPECT_EQ(power->GetStateId(), Id::Ready);
    head->asyncJobRunning = false;
    EXPECT_GT(TicksUntil(Id::TurnedOff), 0);
}

// Left its own clock, the head power counts idle time on the main loop's: real
// time passing while the loop's time stands still (a test on virtual time on a
// busy machine) does not turn the head off, the loop's time does.
TEST_F(SimpleHeadPowerTest, IdleTimeIsCountedOnTheMainLoopsClock)
{
    Make(true, 500ms, false);
    power->TurnOn({});
    ASSERT_GT(TicksUntil(Id::Ready), 0);
    const auto readyAt = mainloop->Now();
    // Longer than the delay and a whole second of real time.
    std::this_thread::sleep_for(1100ms);
    Tick(2);
    EXPECT_EQ(power->GetStateId(), Id::Ready);
    EXPECT_FALSE(log.Contains("Auto turning off simple head power"));
    while (power->GetStateId() == Id::Ready && mainloop->Now() - readyAt < 10s) {
        Tick();
    }
    // Requested on the first tick with a whole second idle, taken on the next.
    EXPECT_EQ(mainloop->Now() - readyAt, 1250ms);
}

// The idle head's turn-off is asked for on one tick and begins on the next; a
// user that comes between them and holds the head in use (the start-up head
// checks after a logout) is answered at once, and the head stays on for it.
TEST_F(SimpleHeadPowerTest, ATurnOnBetweenTheAutomaticTurnOffAndItsStartKeepsTheHeadOn)
{
    Make(true);
    power->TurnOn({});
    ASSERT_GT(TicksUntil(Id::Ready), 0);
    for (int i = 0; i < 40 && !log.Contains("Auto turning off simple head power"); ++i) {
        Tick();
    }
    ASSERT_EQ(power->GetStateId(), Id::Ready);
    head->asyncJobRunning = true;
    std::vector<Id> calls;
    EXPECT_TRUE(power->TurnOn(Record(&calls)));
    Tick(8);
    EXPECT_EQ(calls, std::vector<Id>{Id::Ready});
    EXPECT_EQ(power->GetStateId(), Id::Ready);
    EXPECT_TRUE(Level(powerLine));

    // Once nobody uses it, it goes off after the delay as before.
    head->asyncJobRunning = false;
    EXPECT_GT(TicksUntil(Id::TurnedOff), 12);
}

TEST_F(SimpleHeadPowerTest, BootloaderFromReadyPassesTurnedOff)
{
    Make(true);
    power->TurnOn({});
    ASSERT_GT(TicksUntil(Id::Ready), 0);
    changes.clear();
    std::vector<Id> calls;
    EXPECT_TRUE(power->ChangeToBootloader(Record(&calls)));
    ASSERT_GT(TicksUntil(Id::TurnedOff), 0);
    const auto offAt = mainloop->Now();
    const int ticks = TicksUntil(Id::Bootloader);
    EXPECT_EQ(ticks, 6);  // power on with boot select, then four waiting ticks
    EXPECT_EQ(mainloop->Now() - offAt, 1500ms);
    EXPECT_TRUE(Level(bootLine));
    EXPECT_TRUE(Level(powerLine));
    EXPECT_FALSE(Level(readyLine));  // the simulated head does not run its firmware
    EXPECT_EQ(calls, std::vector<Id>{Id::Bootloader});
    EXPECT_EQ(changes, (std::vector<Id>{Id::TurnedOff, Id::Bootloader}));
}

TEST_F(SimpleHeadPowerTest, FallingReadyLineTurnsTheHeadOff)
{
    Make(true);
    power->TurnOn({});
    ASSERT_GT(TicksUntil(Id::Ready), 0);
    readyLine->SetGpio(false);
    EXPECT_GT(TicksUntil(Id::TurnedOff), 0);
    EXPECT_TRUE(log.Contains("Head went offline"));
    EXPECT_TRUE(log.Contains("Execution of power state \"Ready\" failed."));
}

TEST_F(SimpleHeadPowerTest, RequestsStartWhereTheQueueEnds)
{
    Make(true);
    power->TurnOn({});
    ASSERT_GT(TicksUntil(Id::Ready), 0);

    std::vector<Id> offCalls;
    std::vector<Id> onCalls;
    std::vector<Id> secondOnCalls;
    EXPECT_TRUE(power->TurnOff(Record(&offCalls)));
    EXPECT_TRUE(power->TurnOn(Record(&onCalls)));
    EXPECT_TRUE(onCalls.empty()) << "not reported Ready while the turn-off is still queued";
    EXPECT_TRUE(power->TurnOn(Record(&secondOnCalls)));
    EXPECT_GT(TicksUntil(Id::TurnedOff), 0);
    EXPECT_GT(TicksUntil(Id::Ready), 0);
    Tick(4);
    EXPECT_EQ(power->GetStateId(), Id::Ready);
    EXPECT_EQ(offCalls, std::vector<Id>{Id::TurnedOff});
    EXPECT_EQ(onCalls, std::vector<Id>{Id::Ready});
    EXPECT_EQ(secondOnCalls, std::vector<Id>{Id::Ready});
}

TEST_F(SimpleHeadPowerTest, HeadThatNeverGetsReadyIsTurnedOffAndTheRequesterTold)
{
    Make(false);
    std::vector<Id> calls;
    power->TurnOn(Record(&calls));
    EXPECT_GT(TicksUntil(Id::TurnedOff, 260), 200);
    EXPECT_TRUE(log.Contains("State went into Error: Ready"));
    EXPECT_EQ(calls, std::vector<Id>{Id::TurnedOff});
    EXPECT_FALSE(Level(powerLine));
}

}  // namespace
}  // namespace korvan
