/*
 * Shows the progress screen in a real window and checks its texts, the colour of two points on the
 * bar and the click on its cancel button. Virtual time moves both the refresh and the state's
 * clock, so the 90 s count-down needs no real waiting. The state draws nothing on entry: the test
 * makes the shows itself.
 */
#include "korvan-logic/core/mixins/AppStateProgress.h"

#include <chrono>

#include "MixinUiFixture.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using local_ui::testing::Capture;
using local_ui::testing::Click;
using local_ui::testing::PixelAt;

constexpr unsigned kBarBlue = 0x005a9c;
constexpr unsigned kBarGrey = 0xd0d0d0;
// The progress screen sits under the top bar.
constexpr int kBar = 26;

class SamplingState : public AppStateProgress {
public:
    explicit SamplingState(std::shared_ptr<AppComponents> components) :
        AppState(std::move(components), nullptr, "Sampling")
    {
    }
    void OnEnter() override {}
    void OnTimeElapsed() override { ++elapsed; }
    int elapsed = 0;
};

class ProgressUiTest : public MixinUiFixture {
protected:
    // The state goes first: it keeps a share in the components, which the fixture drops before it
    // closes the window.
    void TearDown() override
    {
        state.reset();
        MixinUiFixture::TearDown();
    }
    std::unique_ptr<SamplingState> state;
};

TEST_F(ProgressUiTest, HalfTimeOnVirtualMonotonicTimeShowsHalfABarAndCancelWorks)
{
    state = std::make_unique<SamplingState>(components);
    // A monotonic clock far from the wall clock: had the screen read the wall
    // clock, the count-down would show as run out.
    state->SetMonotonicClock([this] { return 500 + mainloop->Now() / 1s; });
    auto countDown = std::make_shared<kesto::CountDown>();
    countDown->total = 90s;
    countDown->start = state->GetMonotonicSeconds();
    int first = 0;
    int second = 0;
    state->ShowProgressScreen("DELAY", countDown, [&first] { ++first; }, -1, -1, "", "", "", "");
    // Takes the place of the first show on the same screen, with its own texts and its own
    // handler.
    state->ShowProgressScreen("SAMPLING", countDown, [&second] { ++second; }, 1, 3, "PRE: SAMPLING", "STANDARD",
                              "1000 l", "0:00");
    mainloop->Advance(45s);
    local_ui::testing::Pump();

    auto screen = repository->GetScreen(AppStateProgress::kProgressScreen);
    EXPECT_EQ(screen->GetValues().at("remaining_time"), "0:45");
    EXPECT_EQ(screen->GetValues().at("Bar_width"), "50.000000");
    EXPECT_EQ(state->elapsed, 0);
    local_ui::testing::SaveScreenshot(*window, "Progress-half-time");
    auto picture = Capture(*window);
    // With 45 of 90 s gone the bar is half filled: x 100 lies in the filled part, x 250 beyond it.
    EXPECT_EQ(PixelAt(picture, 100, kBar + 92), kBarBlue);
    EXPECT_EQ(PixelAt(picture, 250, kBar + 92), kBarGrey);

    Click(60, kBar + 184);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1) << "the left button runs the handler of the last show";

    // The end is found before a redraw: the last one came at 89.75 s, when the clock still read 89
    // s gone.
    mainloop->Advance(45s);
    local_ui::testing::Pump();
    EXPECT_EQ(state->elapsed, 1);
    EXPECT_EQ(screen->GetValues().at("remaining_time"), "0:01") << "the last drawing stays";
}

}  // namespace
}  // namespace korvan::core::testing
