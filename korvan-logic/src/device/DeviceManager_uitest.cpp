/*
 * Runs the complete main window and a DisplayController against a real X display. The window tests
 * send a key release straight to the widget, let the main loop run until the expected state
 * appears, and then count the rows in the application's own report store. The display test needs a
 * server without power management and checks by the log that switching leaves it alone.
 */
#include "korvan-logic/device/DeviceManager.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/report/ReportStore.h"
#include "local_ui/UiTestSupport.h"

namespace korvan {
namespace {

using kesto::testing::LogCapture;

// The whole application in a window: F12 is the simulated memory stick.
class MemoryStickWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_shared<local_ui::MainWindow>(local_ui::testing::MakeResourceLocator(dir.Path().string()));
        window->move(0, 0);
        // The screen appears only after the loop has run, and the tests need it.
        ASSERT_TRUE(kesto::testing::RunUntil([this] { return window->GetScreen() != nullptr; }));
        local_ui::testing::Pump();
    }
    // The window is hidden and released first; pumping then handles the events this leaves behind.
    void TearDown() override
    {
        window->hide();
        window.reset();
        local_ui::testing::Pump();
    }
    // Delivers the event directly to the widget, so neither keyboard focus nor the X server's
    // input queue is involved. The window must be realised, because the event carries its
    // GdkWindow.
    void ReleaseF12()
    {
        GdkEventKey event{};
        event.type = GDK_KEY_RELEASE;
        event.window = window->get_window()->gobj();
        event.send_event = TRUE;
        event.keyval = GDK_KEY_F12;
        gtk_widget_event(GTK_WIDGET(window->gobj()), reinterpret_cast<GdkEvent*>(&event));
    }
    // Reads the store afresh on each call, so it can serve as a RunUntil condition.
    long Count(const std::string& message) const
    {
        const auto entries = window->GetFactory()->GetReportStore()->GetEntries();
        return std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
            return e.category == 5 && e.message == message;
        });
    }

    // Declared before window, so it is in place before the window is built and outlasts it.
    kesto::testing::ScopedCommandRunner runner{std::make_shared<kesto::testing::RecordingCommandRunner>()};
    kesto::testing::TempDir dir;
    std::shared_ptr<local_ui::MainWindow> window;
};

TEST_F(MemoryStickWindowTest, F12PlugsAndUnplugsTheSimulatedStick)
{
    const auto controller = window->GetFactory()->GetAppController();
    // Past the start-up warnings, which take no stick.
    controller->ChangeToDomainMenuScreen();
    ASSERT_TRUE(kesto::testing::RunUntil([&] { return controller->GetCurrentDomainName() == "MenuScreen"; }));
    ReleaseF12();
    ASSERT_TRUE(kesto::testing::RunUntil([&] { return controller->GetCurrentDomainName() == "DumpDialog"; }))
        << controller->GetCurrentDomainName();
    EXPECT_EQ(Count("Memory stick plugged in"), 1);
    EXPECT_EQ(Count("Memory stick unplugged"), 0);

    // The same key toggles: the second release unplugs the stick.
    ReleaseF12();
    ASSERT_TRUE(kesto::testing::RunUntil([&] { return Count("Memory stick unplugged") == 1; }));
    EXPECT_EQ(Count("Memory stick plugged in"), 1);
}

// Switching must be enabled, or the controller would only log what it would do. The count of 2 is
// one warning for each switch, and the absent open error shows that the server was reached.
TEST(DisplayControllerWindow, ServerWithoutDisplayPowerManagementIsLeftAlone)
{
    LogCapture log;
    DisplayController controller;
    controller.SetEnabled(true);
    controller.TurnOffLcd();
    controller.TurnOnLcd();
    EXPECT_EQ(log.Count("Display power management is not available on this X server; display left as it is"), 2);
    EXPECT_FALSE(log.Contains("Display turned off."));
    EXPECT_FALSE(log.Contains("Could not open display!"));
}

}  // namespace
}  // namespace korvan
