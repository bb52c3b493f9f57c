/*
 * Checks that a burst of triggers leads to one call per connected slot, made after the last
 * trigger's wait. One test measures real time on a GLib loop; the others use virtual time, so the
 * edges of the 200 ms interval can be hit exactly. Expiry and slot calls are separate steps:
 * OnTimeout only posts idle tasks, and a further turn of the loop runs them. Several tests work in
 * the gap between the two.
 */
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/util/Debouncer.h"

using namespace std::chrono_literals;
using kesto::testing::RunUntil;
using kesto::testing::RunUntilIdle;

namespace {

// Deriving from sigc::trackable empties the slots made with mem_fun when the receiver is
// destroyed, which the debouncer sees as slot.empty().
struct Receiver : sigc::trackable {
    std::vector<std::string>* log = nullptr;
    std::string name;
    void On() { log->push_back(name); }
};

TEST(DebouncerRealTimeTest, TwoTriggersWithinTheIntervalGiveOneCallAfterTheLast)
{
    auto loop = std::make_shared<kesto::glib::Mainloop>();
    kesto::Debouncer debouncer(loop, 200);
    std::vector<std::string> log;
    std::chrono::steady_clock::time_point lastCall;
    debouncer.Connect([&] {
        log.push_back("A");
        lastCall = std::chrono::steady_clock::now();
    });
    debouncer.Connect([&] { log.push_back("B"); });

    debouncer.Trigger();
    // The loop is not turned meanwhile, so a slow machine cannot let the first wait
    // end before the second trigger.
    std::this_thread::sleep_for(100ms);
    // Stamped before the trigger: a pause between the two on a busy machine must not
    // shorten the measured wait.
    const auto secondTrigger = std::chrono::steady_clock::now();
    debouncer.Trigger();
    ASSERT_TRUE(RunUntil([&] { return log.size() == 2; }, 2s));
    // The first trigger alone would have ended the wait about 100 ms after the second, so a full
    // 200 ms shows that the wait began anew.
    EXPECT_GE(lastCall - secondTrigger, 200ms);
    EXPECT_EQ(log, (std::vector<std::string>{"B", "A"})) << "newest connection first";
    // Turns the loop for longer than one interval, so that a leftover first wait would show up as
    // extra entries.
    RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(log.size(), 2u);
}

class DebouncerTest : public ::testing::Test {
protected:
    // Runs posted tasks while log_ still exists, since their slots write to it.
    void TearDown() override { RunUntilIdle(); }
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    kesto::Debouncer debouncer_{loop_, 200};
    std::vector<std::string> log_;
};

TEST_F(DebouncerTest, TriggersFurtherApartThanTheIntervalGiveOneCallEach)
{
    Receiver a;
    a.log = &log_;
    a.name = "A";
    debouncer_.Connect(sigc::mem_fun(a, &Receiver::On));
    debouncer_.Trigger();
    loop_->Advance(300ms);
    EXPECT_EQ(log_, std::vector<std::string>{"A"});
    debouncer_.Trigger();
    // One millisecond short of the interval, so the second call must still be outstanding.
    loop_->Advance(199ms);
    EXPECT_EQ(log_.size(), 1u);
    loop_->Advance(1ms);
    EXPECT_EQ(log_, (std::vector<std::string>{"A", "A"}));
}

TEST_F(DebouncerTest, SlotsRunAsTheirOwnTasksNotInsideTheTimeout)
{
    debouncer_.Connect([this] { log_.push_back("A"); });
    debouncer_.Trigger();
    EXPECT_TRUE(debouncer_.IsWaiting());
    // Called directly in place of the timer, which leaves the posted task waiting until
    // RunUntilIdle.
    EXPECT_FALSE(debouncer_.OnTimeout());
    EXPECT_TRUE(log_.empty());
    EXPECT_FALSE(debouncer_.IsWaiting());
    RunUntilIdle();
    EXPECT_EQ(log_, std::vector<std::string>{"A"});
}

TEST_F(DebouncerTest, WithoutSlotsTheTimeoutEndsAndNothingRuns)
{
    debouncer_.Trigger();
    loop_->Advance(200ms);
    EXPECT_FALSE(debouncer_.IsWaiting());
    EXPECT_EQ(kesto::testing::RunUntilIdle(), 0);
}

TEST_F(DebouncerTest, BlockedAndVanishedSlotsAreNotCalled)
{
    auto gone = std::make_unique<Receiver>();
    gone->log = &log_;
    gone->name = "gone";
    debouncer_.Connect(sigc::mem_fun(*gone, &Receiver::On));
    sigc::slot<void()> blocked = [this] { log_.push_back("blocked"); };
    // Blocked before connecting, because the debouncer keeps its own copy of the slot and the copy
    // takes over the blocked state.
    blocked.block();
    debouncer_.Connect(blocked);
    debouncer_.Connect([this] { log_.push_back("live"); });

    debouncer_.Trigger();
    loop_->Advance(200ms - 1ms);
    gone.reset();  // the receiver goes while its call would be pending
    loop_->Advance(1ms);
    EXPECT_EQ(log_, std::vector<std::string>{"live"});
}

TEST_F(DebouncerTest, ReceiverDestroyedAfterPostingIsNotCalled)
{
    auto receiver = std::make_unique<Receiver>();
    receiver->log = &log_;
    receiver->name = "R";
    debouncer_.Connect(sigc::mem_fun(*receiver, &Receiver::On));
    debouncer_.Trigger();
    loop_->Advance(200ms);
    EXPECT_EQ(log_.size(), 1u);
    debouncer_.Trigger();
    EXPECT_FALSE(debouncer_.OnTimeout());  // posted, not yet run
    // The idle task holds a copy of the slot, yet that copy is emptied too, and the check made
    // when the task runs skips the call.
    receiver.reset();
    RunUntilIdle();
    EXPECT_EQ(log_.size(), 1u);
}

}  // namespace
