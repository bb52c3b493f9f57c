/*
 * Tests LED patterns mostly in virtual time, where advancing the loop fires the blink timers at
 * exact moments. A fake line shows when the level changes, and a recording line shows which calls
 * are made and in what order. The last test runs on the real main loop.
 */
#include "kesto-hal/LedHw.h"

#include <gtest/gtest.h>

#include "kesto-hal/GpioFake.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;

// A line that records what is done to it.
class RecordingGpio : public IGpio {
public:
    bool SetToInput() override { return Record("in"); }
    bool SetToOutput(bool level) override { return Record(level ? "out1" : "out0"); }
    bool SetGpio(bool level) override { return Record(level ? "set1" : "set0"); }
    bool GetGpio(bool* level) override
    {
        if (level != nullptr) {
            *level = false;
        }
        return true;
    }
    std::optional<bool> GetGpio() override { return false; }

    std::vector<std::string> calls;

private:
    // Reports success each time, so the tests see the plain call order without error handling.
    bool Record(const char* call)
    {
        calls.emplace_back(call);
        return true;
    }
};

using Calls = std::vector<std::string>;

class LedHwTest : public ::testing::Test {
protected:
    LedHwTest()
    {
        // Notes the virtual time in milliseconds with each change. The fake reports only real
        // changes made through SetGpio, so setting the line to output leaves no entry.
        switched_->SetValueChangedCallback([this](bool level) {
            changes_.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(loop_->Now()).count(), level);
        });
    }

    using Change = std::pair<long, bool>;
    std::shared_ptr<testing::VirtualTimeMainloop> loop_ = std::make_shared<testing::VirtualTimeMainloop>();
    std::shared_ptr<GpioFake> switched_ = std::make_shared<GpioFake>("C3-L10");
    std::vector<Change> changes_;
};

TEST_F(LedHwTest, BlinksLowThenHighWithAOneSecondPeriod)
{
    LedHw led(loop_, "/sys/devices/soc0/gpio-leds/leds", switched_);
    led.SetBlinkValue(50);
    // 100 + 9 * 50 = 550, which leaves 450 ms of high time in each period.
    EXPECT_EQ(led.GetLowTimeMs(), 550);
    led.SetLedPattern(ILed::LedPattern::Blinking);
    loop_->Advance(2100ms);
    // The change at 0 appears because blinking first makes the line a high output, which is not
    // reported, and then drives it low.
    const std::vector<Change> expected = {{0, false}, {550, true}, {1000, false}, {1550, true}, {2000, false}};
    EXPECT_EQ(changes_, expected);
}

TEST_F(LedHwTest, DefaultAndFullBlinkValues)
{
    LedHw led(loop_, "led", switched_);
    // The same low time as a blink value of 0.
    EXPECT_EQ(led.GetLowTimeMs(), 100);
    led.SetLedPattern(ILed::LedPattern::Blinking);
    loop_->Advance(1000ms);
    EXPECT_EQ(changes_, (std::vector<Change>{{0, false}, {100, true}, {1000, false}}));

    // From 100 on the line stays low the whole period, with a zero-length high phase.
    led.SetBlinkValue(250);
    // 250 is limited to 100, giving 100 + 9 * 100 = 1000.
    EXPECT_EQ(led.GetLowTimeMs(), 1000);
    changes_.clear();
    loop_->Advance(2000ms);
    // The low phase begun at 1000 still lasts the old 100 ms, so the line rises at 1100. The high
    // phase is then 1000 - 1000 = 0 ms, and the next rise follows a full second later.
    EXPECT_EQ(changes_, (std::vector<Change>{{1100, true}, {1100, false}, {2100, true}, {2100, false}}));
    EXPECT_EQ(switched_->GetGpio(), false);
}

TEST_F(LedHwTest, NewPatternStopsBlinkingFirst)
{
    LedHw led(loop_, "led", switched_);
    led.SetLedPattern(ILed::LedPattern::Blinking);
    // Stops in the middle of the first low phase, with a timer still pending for 100 ms.
    loop_->Advance(50ms);
    led.SetLedPattern(ILed::LedPattern::High);
    EXPECT_EQ(switched_->GetGpio(), true);
    changes_.clear();
    loop_->Advance(5s);
    // Five seconds would cover several periods, so a surviving timer would show here.
    EXPECT_TRUE(changes_.empty());
    EXPECT_EQ(switched_->GetGpio(), true);
}

TEST(LedHw, GateLineCarriesTheOffPattern)
{
    auto loop = std::make_shared<testing::VirtualTimeMainloop>();
    auto switched = std::make_shared<RecordingGpio>();
    auto gate = std::make_shared<RecordingGpio>();
    LedHw led(loop, "led", switched, gate);
    // The constructor makes the gate a low output and then raises it, while the switched line is
    // left alone.
    EXPECT_EQ(gate->calls, (Calls{"out0", "set1"}));
    EXPECT_TRUE(switched->calls.empty());

    led.SetLedPattern(ILed::LedPattern::Off);
    EXPECT_EQ(gate->calls.back(), "set0");
    EXPECT_TRUE(switched->calls.empty());

    led.SetLedPattern(ILed::LedPattern::Low);
    // Any pattern other than Off opens the gate again before the switched line is set.
    EXPECT_EQ(gate->calls.back(), "set1");
    EXPECT_EQ(switched->calls, (Calls{"out0"}));
    led.SetLedPattern(ILed::LedPattern::High);
    EXPECT_EQ(switched->calls, (Calls{"out0", "out1"}));
}

TEST(LedHw, WithoutGateOffReleasesTheLine)
{
    auto loop = std::make_shared<testing::VirtualTimeMainloop>();
    auto switched = std::make_shared<RecordingGpio>();
    LedHw led(loop, "led", switched);
    led.SetLedPattern(ILed::LedPattern::Off);
    led.SetLedPattern(ILed::LedPattern::Low);
    // A value outside the known patterns ends any blinking but does not touch the line, so the
    // expected calls hold nothing for it.
    led.SetLedPattern(static_cast<ILed::LedPattern>(9));
    EXPECT_EQ(switched->calls, (Calls{"in", "out0"}));
}

TEST(LedHw, DestroyedWhileBlinkingFiresNoMore)
{
    auto loop = std::make_shared<testing::VirtualTimeMainloop>();
    auto switched = std::make_shared<RecordingGpio>();
    {
        LedHw led(loop, "led", switched);
        led.SetLedPattern(ILed::LedPattern::Blinking);
        // Past the first rise at 100 ms, so the timer for the end of the period is pending when
        // the LED is destroyed.
        loop->Advance(150ms);
    }
    const auto before = switched->calls.size();
    // Runs well past the moment at which that timer was due.
    loop->Advance(3s);
    EXPECT_EQ(switched->calls.size(), before);
}

TEST(LedHw, BlinksOnTheRealMainLoop)
{
    auto switched = std::make_shared<GpioFake>("C0-L22");
    std::vector<bool> levels;
    switched->SetValueChangedCallback([&levels](bool level) { levels.push_back(level); });
    // This constructor creates its own GLib main loop object, so real time passes here.
    LedHw led("led", switched, nullptr);
    // Taken before the blinking starts: a thread held up after starting it
    // would otherwise find the first period partly spent before it looked.
    const auto start = std::chrono::steady_clock::now();
    led.SetLedPattern(ILed::LedPattern::Blinking);
    // The first low step runs inside SetLedPattern itself, before the loop turns.
    EXPECT_EQ(levels, (std::vector<bool>{false}));
    EXPECT_TRUE(testing::RunUntil([&levels] { return levels.size() >= 2; }, 2s));
    // The default low phase is 100 ms; the bound leaves 10 ms of tolerance for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(levels, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace kesto
