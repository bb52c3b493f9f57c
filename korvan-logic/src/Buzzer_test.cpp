/*
 * Checks the order and timing of tones by reading back the input events that the beeper writes
 * into a pipe. A test plays a melody, advances the virtual clock and compares what Sounded
 * returns, which covers only the events since its previous call. No real time passes and no sound
 * device is needed.
 */
#include "korvan-logic/Buzzer.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "kesto-utils/testing/VirtualTimeMainloop.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using Levels = std::vector<int>;

// The sequencer on a virtual clock, its beeper writing tone events into a pipe.
class BuzzerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        // Non-blocking, so that the read in Sounded fails on an empty pipe and ends its loop
        // instead of hanging the test.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        events_ = fds[0];
        buzzer_->GetBeeper().Attach(fds[1], kesto::Buzzer::BeepType::InputEvent);
    }
    void TearDown() override { ::close(events_); }

    // Tone values written since the last call (0 is silence).
    Levels Sounded()
    {
        Levels values;
        struct input_event event {};
        // Stops at the first read that does not yield a whole event, which is also how an empty
        // pipe shows.
        while (::read(events_, &event, sizeof(event)) == static_cast<ssize_t>(sizeof(event))) {
            values.push_back(event.value);
        }
        return values;
    }

    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop_ =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::unique_ptr<Buzzer> buzzer_ = std::make_unique<Buzzer>(loop_);
    int events_ = -1;
};

TEST_F(BuzzerTest, SingleToneSwitchesOffAfterItsDuration)
{
    buzzer_->Play({{4000, 440, true}});
    EXPECT_EQ(Sounded(), (Levels{440}));
    EXPECT_TRUE(buzzer_->IsPlaying());
    // One millisecond short of the duration, so a tone that ends early is caught; the next
    // millisecond must end it.
    loop_->Advance(3999ms);
    EXPECT_EQ(Sounded(), Levels{});
    loop_->Advance(1ms);
    EXPECT_EQ(Sounded(), (Levels{0}));
    EXPECT_FALSE(buzzer_->IsPlaying());
}

TEST_F(BuzzerTest, BeepPauseBeepEndsSilent)
{
    buzzer_->Play({{100, 1000, true}, {100, 0, false}, {100, 1000, true}});
    EXPECT_EQ(Sounded(), (Levels{1000}));
    loop_->Advance(100ms);
    EXPECT_EQ(Sounded(), (Levels{0}));
    loop_->Advance(100ms);
    EXPECT_EQ(Sounded(), (Levels{1000}));
    EXPECT_TRUE(buzzer_->IsPlaying());
    loop_->Advance(99ms);
    EXPECT_EQ(Sounded(), Levels{});
    loop_->Advance(1ms);
    EXPECT_EQ(Sounded(), (Levels{0}));
    EXPECT_FALSE(buzzer_->IsPlaying());
    // The melody does not repeat, and silence is not written again.
    loop_->Advance(10s);
    EXPECT_EQ(Sounded(), Levels{});
}

TEST_F(BuzzerTest, NewMelodyReplacesThePlayingOne)
{
    buzzer_->Play({{1000, 440, true}, {1000, 660, true}});
    loop_->Advance(500ms);
    // Replaced halfway through the first tone: 660 never sounds, and no silence is written between
    // 440 and 880.
    buzzer_->Play({{200, 880, true}});
    EXPECT_EQ(Sounded(), (Levels{440, 880}));
    loop_->Advance(200ms);
    EXPECT_EQ(Sounded(), (Levels{0}));
    loop_->Advance(5s);
    EXPECT_EQ(Sounded(), Levels{});
}

TEST_F(BuzzerTest, EmptyMelodySilencesAtOnce)
{
    buzzer_->Play({{1000, 440, true}});
    // Silence comes from Play itself, since the clock has not moved.
    buzzer_->Play({});
    EXPECT_EQ(Sounded(), (Levels{440, 0}));
    EXPECT_FALSE(buzzer_->IsPlaying());
    loop_->Advance(2s);
    EXPECT_EQ(Sounded(), Levels{});
}

TEST_F(BuzzerTest, ZeroDurationMovesOnAtTheNextLoopPass)
{
    buzzer_->Play({{0, 440, true}, {100, 880, true}});
    // Even a tone of no length is started, and the next one waits for the loop instead of
    // following inside Play.
    EXPECT_EQ(Sounded(), (Levels{440}));
    loop_->Advance(0ms);
    EXPECT_EQ(Sounded(), (Levels{880}));
}

TEST_F(BuzzerTest, DurationsAreKeptInRange)
{
    // A negative duration is no duration, never a wrapped-around one of weeks.
    buzzer_->Play({{-5, 440, true}});
    loop_->Advance(0ms);
    EXPECT_EQ(Sounded(), (Levels{440, 0}));

    buzzer_->Play({{std::numeric_limits<int64_t>::max(), 440, true}});
    // The largest int64_t is cut to kMaxToneDurationMs, so silence follows after exactly that
    // time.
    loop_->Advance(std::chrono::milliseconds(Buzzer::kMaxToneDurationMs));
    EXPECT_EQ(Sounded(), (Levels{440, 0}));

    // A frequency of zero or less makes a pause, and the negative duration becomes 0.
    const auto pause = Buzzer::ToneFromSetting(-3, -100);
    EXPECT_FALSE(pause.on);
    EXPECT_EQ(pause.duration, 0);
    const auto tone = Buzzer::ToneFromSetting(2000, 250);
    EXPECT_TRUE(tone.on);
    EXPECT_EQ(tone.frequency, 2000u);
    EXPECT_EQ(tone.duration, 250);
    EXPECT_EQ(Buzzer::ToneFromSetting(440, 1LL << 40).duration, Buzzer::kMaxToneDurationMs);
}

TEST_F(BuzzerTest, DestroyedSequencerFiresNoMore)
{
    buzzer_->Play({{100, 440, true}, {100, 660, true}});
    EXPECT_EQ(Sounded(), (Levels{440}));
    // Destroyed with a timer pending: its callback captures the sequencer, so it must not run when
    // the clock advances.
    buzzer_.reset();
    loop_->Advance(1s);
    EXPECT_EQ(Sounded(), Levels{});
}

}  // namespace
}  // namespace korvan
