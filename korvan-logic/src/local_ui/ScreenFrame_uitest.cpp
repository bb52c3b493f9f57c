/*
 * Drives the frame through its public setters and signals, then checks both the getters and the
 * pixels of a captured window. Pixel checks catch what getters cannot, such as a widget covered by
 * another or a background left unpainted. Each test gets its own screen from the fixture, but
 * within a test the steps build on each other, because the frame skips updates that match the last
 * shown state. Saved screenshots are for looking at and are not compared here.
 */
#include "korvan-logic/local_ui/ScreenFrame.h"

#include <gdk/gdk.h>

#include "ScreenFixture.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"

namespace korvan::local_ui::testing {
namespace {

using ScreenFrameTest = ScreenFixture;

TEST_F(ScreenFrameTest, ClockLabelChangesOncePerMinute)
{
    // Cuts off the remainder of 20 seconds to start on a whole minute. Then + 59 is still the same
    // minute and + 60 is the first second of the next.
    const kesto::DateTime noon = 1'700'000'000 - 1'700'000'000 % 60;
    screen->UpdateClock(noon);
    const std::string first = screen->GetTimeText();
    EXPECT_EQ(first, settings->GetLocalizedDate(noon) + "  " + settings->GetLocalizedTime(noon));
    screen->UpdateClock(noon + 59);
    EXPECT_EQ(screen->GetTimeText(), first);
    screen->UpdateClock(noon + 60);
    EXPECT_EQ(screen->GetTimeText(),
              settings->GetLocalizedDate(noon + 60) + "  " + settings->GetLocalizedTime(noon + 60));
}

TEST_F(ScreenFrameTest, LoggedInUserShowsUnderTheTime)
{
    struct Case {
        std::string first, last, shown;
    };
    // Descenders ("gypq") reach lowest: the whole name stays on the bar.
    const Case cases[] = {
        {"Ada", "Meier", "Ada Meier"}, {"Ada", "", "Ada"}, {"", "Meier", "Meier"}, {"Peggy", "Jgypq", "Peggy Jgypq"}};
    int count = 0;
    for (const auto& c : cases) {
        // Straight into the list: the store itself refuses empty names.
        const std::string name = "u" + std::to_string(++count);
        // Each case gets its own user name, u1 to u4, so that every login opens a session for a
        // new user.
        userManager->GetLocalUserStore()->GetList()->AddUser(std::make_shared<user::User>(
            name, c.first, c.last, kesto::UserType::kOperator, kesto::UserStatus::kActive, "pw", 0, 0, std::nullopt,
            user::UserProperties{}, 0, 0, 0));
        user::SessionId session = 0;
        ASSERT_EQ(userManager->OpenLoginSessionWithUsername(&session, name), kesto::kNoError);
        userManager->LoginSignal.Emit(session);
        kesto::testing::RunUntilIdle();
        const std::string text = screen->GetTimeText();
        // If the label had no second line, find would return npos and substr would throw, which
        // fails the test too.
        EXPECT_EQ(text.substr(text.find('\n')), "\n" + c.shown);
        EXPECT_LE(screen->GetTimeTextInkBottom(), ScreenFrame::kBarHeight) << "the name falls off the bar: " << c.shown;
    }
    // No session has this id, so GetFullName gives nothing and OnUserLoggedIn leaves the line of
    // the last case.
    userManager->LoginSignal.Emit(99);  // no name: the line stays
    kesto::testing::RunUntilIdle();
    EXPECT_NE(screen->GetTimeText().find("\nPeggy Jgypq"), std::string::npos);
    SaveScreenshot(*window, "TopBar-with-user");
    // The frame ignores the session id on logout, so any number clears the line.
    userManager->LogoutSignal.Emit(3);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(screen->GetTimeText().find('\n'), std::string::npos);
}

TEST_F(ScreenFrameTest, BatteryCountLevelAndWarningColour)
{
    auto& icon = screen->GetBatteryIcon();
    screen->SetBatteryStatus(0, false, 0.5f);
    EXPECT_EQ(screen->GetBatteryText(), "0x");
    EXPECT_EQ(icon.GetLevel(), 2);
    EXPECT_EQ(screen->GetBarBackground(), Gdk::RGBA("#be5f64"));
    // The point lies right of the battery label, which ends at x 73, and left of the WiFi icon at
    // 295, so it shows the bar's own background.
    EXPECT_EQ(PixelAt(Capture(*window), 200, 3), 0xbe5f64u);
    SaveScreenshot(*window, "TopBar-battery-warning");
    screen->SetBatteryStatus(3, false, 0.5f);
    EXPECT_EQ(screen->GetBatteryText(), "3x");
    EXPECT_EQ(screen->GetBarBackground(), Gdk::RGBA("#000000"));

    // Values just below and on a step: 0.19 * 5 = 0.95 gives 0, while 0.2 gives 1. 1.0 and 1.5 are
    // both clamped to 4. Neighbouring entries differ in their tenths, so SetBatteryStatus skips
    // none of them.
    const std::pair<float, int> levels[] = {{0.19f, 0}, {0.2f, 1}, {0.45f, 2}, {0.79f, 3}, {1.0f, 4}, {1.5f, 4}};
    for (const auto& [charge, level] : levels) {
        screen->SetBatteryStatus(3, false, charge);
        EXPECT_EQ(icon.GetLevel(), level) << charge;
        EXPECT_EQ(icon.GetShownIcon(), icon.GetIcon(true, level));
    }
    screen->SetBatteryStatus(3, true, 0.1f);
    EXPECT_EQ(icon.GetShownIcon(), icon.GetChargingIcon(true));
    screen->SetBatteryStatus(3, false, 0.51f);
    // Sets the icon to level 0 behind the frame's back. If the next call got through, the level
    // would go to 2; it stays 0 because 0.51 and 0.55 share the tenth 5 and the call returns
    // early.
    icon.SetState(false, 0.0f);
    screen->SetBatteryStatus(3, false, 0.55f);  // same tenths: nothing changes
    EXPECT_EQ(icon.GetLevel(), 0);
}

TEST_F(ScreenFrameTest, WifiIconAndBlackScreen)
{
    screen->SetBatteryStatus(2, false, 0.9f);
    screen->UpdateClock(1'700'000'000);
    screen->ShowWifiIcon();
    // A second call while the icon is already shown must change nothing.
    screen->ShowWifiIcon();
    EXPECT_FALSE(screen->GetWifiIcon().IsHidden());
    EXPECT_TRUE(screen->GetWifiIcon().get_visible());
    // Gives the area under the bar a white picture, which the last check finds again once the
    // black screen is gone.
    repository->GetScreen("EmptyScreen")->Show();
    SaveScreenshot(*window, "TopBar-wifi");
    screen->HideWifiIcon();
    EXPECT_FALSE(screen->GetWifiIcon().get_visible());

    screen->SetBlackScreenHidden(false);
    auto picture = Capture(*window);
    SaveScreenshot(*window, "BlackScreen");
    EXPECT_EQ(PixelAt(picture, 160, 120), 0x000000u);
    EXPECT_EQ(PixelAt(picture, 160, 10), 0x000000u);
    EXPECT_EQ(PixelAt(picture, 10, 10), 0x000000u) << "covers the battery icon too";
    screen->SetBlackScreenHidden(true);
    EXPECT_EQ(PixelAt(Capture(*window), 160, 120), 0xffffffu);
}

TEST_F(ScreenFrameTest, SvgWidgetReportsWholePixelsOfSinglePressesAndSurvivesBadPictures)
{
    std::vector<std::pair<int, int>> points;
    auto widget = screen->GetFramedScreen();
    screen->ShowFramedSvgScreen(R"(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="214"><rect width="320" height="214" fill="#2e7d32"/></svg>)",
                                [&](kesto::Point p) { points.emplace_back(p.x, p.y); });
    // The first child of the SVG widget is what takes the presses, so events are sent to it
    // directly.
    auto* button = GTK_WIDGET(widget->get_children().front()->gobj());
    // Builds the event on the stack and hands it straight to the widget, without the display
    // server. The window pointer is only borrowed, as the event is never freed through GDK.
    auto send = [&](GdkEventType type, double x, double y) {
        GdkEventButton event{};
        event.type = type;
        event.window = window->get_window()->gobj();
        event.x = x;
        event.y = y;
        event.button = 1;
        gtk_widget_event(button, reinterpret_cast<GdkEvent*>(&event));
    };
    send(GDK_BUTTON_PRESS, 0, 0);
    send(GDK_BUTTON_PRESS, 319.7, 213.2);
    // On a double click GTK sends this event in addition to the single presses. Counting it would
    // report one touch too many, so only two points are expected.
    send(GDK_2BUTTON_PRESS, 5, 5);
    // Fractions are cut off, not rounded: 319.7 becomes 319, which still lies inside a picture 320
    // wide.
    EXPECT_EQ(points, (std::vector<std::pair<int, int>>{{0, 0}, {319, 213}}));

    kesto::testing::LogCapture log;
    widget->Render("");
    EXPECT_EQ(PixelAt(Capture(*window), 160, 120), 0x2e7d32u) << "an empty text keeps the picture";
    // The bare "<" inside the text makes the XML malformed, so rendering has to fail.
    widget->Render(R"(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="214"><text>a < b</text></svg>)");
    EXPECT_TRUE(log.Contains("Unable to render screen: "));
    SaveScreenshot(*window, "RenderFailure");
    EXPECT_EQ(PixelAt(Capture(*window), 300, 200), 0xffffffu) << "the failure picture replaces the screen";
    // The count stays at the 2 presses from before the failure, so this one did not reach the
    // callback.
    send(GDK_BUTTON_PRESS, 10, 10);
    EXPECT_EQ(points.size(), 2U) << "a touch reached the buttons of the screen that could not be shown";

    // A long error is wrapped onto the picture, never run off its edge.
    std::string longText(300, 'W');
    // 300 letters without a space give no word boundary to wrap at, and the trailing "<" makes the
    // SVG malformed.
    widget->Render(R"(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="214"><text>)" + longText + "<");
    SaveScreenshot(*window, "RenderFailure-long");
}

}  // namespace
}  // namespace korvan::local_ui::testing
