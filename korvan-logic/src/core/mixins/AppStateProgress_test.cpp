/*
 * Checks the count-down arithmetic, the values and layers meant for the drawing, and the life of
 * the refresh task, all without a screen. A small state counts its ticks and its reported ends.
 * The fixture gives it a clock that reads a plain member, so a test sets the seconds by hand,
 * while the loop's virtual time moves the timers; the two are independent unless a test ties them
 * together. The last test leaves the clock unset and covers the fall-back to the loop's.
 */
#include "korvan-logic/core/mixins/AppStateProgress.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kesto-utils/SystemTime.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "core/mixins/MixinStateFixture.h"

namespace korvan::core {
namespace {

using namespace std::chrono_literals;

// A progress state without a screen: the count-down arithmetic and the refresh.
class ProgressState : public AppStateProgress {
public:
    // AppState is a virtual base, so this most derived class has to build it; AppStateProgress is
    // default-constructed after it.
    explicit ProgressState(std::shared_ptr<AppComponents> components) :
        AppState(std::move(components), nullptr, "Progress")
    {
    }
    void OnEnter() override {}
    // Counts first and then runs the real refresh, so the tick that reports the end is counted as
    // well.
    bool UpdateScreen() override
    {
        ++ticks;
        return AppStateProgress::UpdateScreen();
    }
    void OnTimeElapsed() override { ++elapsed; }
    std::map<std::string, std::string> Values() const
    {
        std::map<std::string, std::string> values;
        AddScreenVariables(values);
        return values;
    }
    std::map<std::string, bool> Layers() const
    {
        std::map<std::string, bool> layers;
        AddLayerVisibility(layers);
        return layers;
    }
    // Plays a state that raises the warning after its show, since a show clears it.
    void SetLidWarning() { lidWarning_ = true; }

    int ticks = 0;
    int elapsed = 0;
};

class ProgressTest : public testing::MixinStateFixture<ProgressState> {
protected:
    ProgressTest() { state->SetMonotonicClock([this] { return now; }); }
    void Show(kesto::Duration total, kesto::DateTime start, int cycle = -1, int cycles = -1)
    {
        countDown->total = total;
        countDown->start = start;
        state->ShowProgressScreen("DELAY", countDown, [this] { ++cancels; }, cycle, cycles, "PRE", "LID", "100 l",
                                  "0:10");
    }

    std::shared_ptr<kesto::CountDown> countDown = std::make_shared<kesto::CountDown>();
    kesto::DateTime now = 1000;
    int cancels = 0;
};

// Both start and now are whole seconds on the test's clock; a start of 0 is a count-down not yet
// started.
struct TimeCase {
    const char* name;
    kesto::Duration total;
    kesto::DateTime start;
    kesto::DateTime now;
    const char* remaining;
    const char* bar;
};

class ProgressTime : public ProgressTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ProgressTime, ShowsTheRemainingTimeAndTheElapsedShareInTenths)
{
    now = GetParam().now;
    Show(GetParam().total, GetParam().start);
    const auto values = state->Values();
    EXPECT_EQ(values.at("remaining_time"), GetParam().remaining);
    EXPECT_EQ(values.at("Bar_width"), GetParam().bar);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTime,
    ::testing::Values(TimeCase{"JustStarted", 90s, 1000, 1000, "1:30", "0.000000"},
                      TimeCase{"HalfTime", 90s, 1000, 1045, "0:45", "50.000000"},
                      TimeCase{"JustBeforeHalf", 90s, 1000, 1044, "0:46", "40.000000"},
                      TimeCase{"RunOut", 90s, 1000, 1200, "0:00", "100.000000"},
                      TimeCase{"ClockBeforeTheStart", 90s, 1000, 900, "1:30", "0.000000"},
                      TimeCase{"NotStarted", 90s, 0, 5000, "1:30", "0.000000"},
                      TimeCase{"RoundsHalfUp", 59500ms, 0, 1000, "1:00", "0.000000"},
                      TimeCase{"BelowHalfASecond", 400ms, 0, 1000, "0:00", "0.000000"},
                      TimeCase{"LongRun", 75min, 0, 1000, "75:00", "0.000000"},
                      TimeCase{"ZeroTotal", 0s, 0, 1000, "0:00", "100.000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgressTest, FieldsAndLayersOfADelay)
{
    Show(10s, 1000);
    state->SetLidWarning();
    const auto values = state->Values();
    EXPECT_EQ(values.at("title"), "DELAY");
    EXPECT_EQ(values.at("pretitle"), "PRE");
    EXPECT_EQ(values.at("lid_type"), "LID");
    EXPECT_EQ(values.at("volume"), "100 l");
    EXPECT_EQ(values.at("delay"), "0:10");
    EXPECT_EQ(values.at("current_cycle"), "-1");
    EXPECT_EQ(values.at("total_cycles"), "-1");
    EXPECT_EQ(values.at("left_button"), "CANCEL");
    const std::map<std::string, bool> expected{{"$[Volume]", true}, {"$[Lid]", true},     {"$[Agar]", false},
                                               {"$[Filter]", false}, {"$[Warning]", true}, {"$[SqS]", false},
                                               {"$[LeftButton]", true}};
    EXPECT_EQ(state->Layers(), expected);

    // A new show clears the warnings; one cycle of one shows the cycle counter.
    Show(10s, 1000, 1, 1);
    EXPECT_FALSE(state->Layers().at("$[Lid]"));
    EXPECT_TRUE(state->Layers().at("$[SqS]"));
}

TEST_F(ProgressTest, RefreshesFourTimesASecondAndReportsTheEndOnceAndOnTime)
{
    // Ties the clock to the loop, cut to whole seconds: it still reads 1089 at 89.75 s, so the
    // tick there leaves 1 s, and the tick at 90 s reads 1090 and ends the run.
    state->SetMonotonicClock([this] { return 1000 + mainloop->Now() / 1s; });
    Show(90s, 1000);
    // If the task of the first show lived on, one second would bring eight ticks instead of four.
    Show(90s, 1000);
    mainloop->Advance(1s);
    EXPECT_EQ(state->ticks, 4) << "a second show replaces the refresh";
    mainloop->Advance(88750ms);
    EXPECT_EQ(state->elapsed, 0);
    mainloop->Advance(250ms);
    EXPECT_EQ(state->elapsed, 1) << "at 90 s, not a second later";
    const int ticks = state->ticks;
    mainloop->Advance(5s);
    EXPECT_EQ(state->elapsed, 1);
    EXPECT_EQ(state->ticks, ticks) << "no refresh after the end";
}

TEST_F(ProgressTest, AZeroCountDownEndsAtTheFirstTickAndAMissingOneIsRefused)
{
    // Started or not makes no difference with nothing to count: the first tick after 250 ms finds
    // zero left and ends the task.
    Show(0s, 0);
    mainloop->Advance(250ms);
    EXPECT_EQ(state->elapsed, 1);
    EXPECT_EQ(state->ticks, 1);

    // The refused show returns before it creates a task, so this state sees no ticks.
    auto other = std::make_unique<ProgressState>(components);
    other->ShowProgressScreen("SAMPLING", nullptr, [] {}, 1, 1, "", "", "", "");
    mainloop->Advance(1s);
    EXPECT_EQ(other->ticks, 0);
    EXPECT_TRUE(log.Contains("Progress screen without a count-down"));
}

TEST_F(ProgressTest, ADestroyedStateIsNotRefreshed)
{
    // There is no value to compare: a task that outlived the state would call into freed memory
    // during the advance.
    Show(10s, 1000);
    state.reset();
    mainloop->Advance(1s);
    SUCCEED();
}

}  // namespace
}  // namespace korvan::core

namespace korvan::core {
namespace {

// Without a clock of its own the state counts on the loop's monotonic clock,
// which is where count-downs take their start: measured on the wall clock, a
// count-down started a moment ago would be over (and a clock change would move
// its end). The start is stamped from the same loop the state reads: a stamp
// from the machine's own monotonic clock would depend on how long the machine
// has run.
TEST(ProgressDefaultClockTest, CountsOnTheMonotonicClock)
{
    // The loop is the one component needed here, as the state finds its clock there. 20 s pass
    // between the stamp and the show, which leaves 70 of 90.
    AppComponents::Members members;
    auto mainloop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    members.mainloop = mainloop;
    ProgressState state(std::make_shared<AppComponents>(std::move(members)));
    auto countDown = std::make_shared<kesto::CountDown>();
    countDown->total = std::chrono::seconds(90);
    countDown->start = mainloop->GetMonotonicSeconds();
    mainloop->Advance(std::chrono::seconds(20));
    state.ShowProgressScreen("DELAY", countDown, {}, -1, -1, "", "", "", "");

    EXPECT_EQ(state.GetRemaining(), kesto::Duration(std::chrono::seconds(70)));
}

}  // namespace
}  // namespace korvan::core
