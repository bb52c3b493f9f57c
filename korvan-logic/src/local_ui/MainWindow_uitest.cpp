/*
 * Drives a real MainWindow on a display and checks what comes out of it: the splash and first
 * screen as widgets and pixels, the log as file text, and keys as signals. The fixture turns the
 * window's signals into strings in one list, so a test compares their order as well as their
 * content. The window finishes building itself in a later turn of the main loop, so tests that
 * expect key signals wait for that first. The encoding test at the end needs no window.
 */
#include "korvan-logic/local_ui/MainWindow.h"

#include <X11/keysym.h>
#include <gdk/gdkkeysyms.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/local_ui/Screen.h"

#include <gtkmm/stack.h>

namespace korvan::local_ui::testing {
namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be on disk before the window is built, because the constructor sets up logging.
        // ENABLED is left out and is filled in from the built-in default; the file is accepted
        // because its log goes to a directory that exists.
        dir.WriteFile("korvan-app-logger.conf", "* GLOBAL:\n   FORMAT = \"%level %msg\"\n   FILENAME = \"" +
                                                    (dir / "app.log") + "\"\n   TO_FILE = true\n"
                                                    "   TO_STANDARD_OUTPUT = false\n");
        window = std::make_shared<MainWindow>(MakeResourceLocator(dir.Path().string()));
        window->move(0, 0);
        window->PowerButtonPressed.Connect([this] { events.push_back("power"); });
        window->KeyTextEntered.Connect([this](std::string text) { events.push_back("text:" + text); });
        window->MemoryPluggedChanged.Connect(
            [this](bool plugged) { events.push_back(plugged ? "plugged" : "unplugged"); });
    }
    void TearDown() override
    {
        // The window goes first and the loop then runs once more, so that work still queued for it
        // is done before the fixture's members are destroyed.
        window->hide();
        window.reset();
        Pump();
        // The logger settings belong to the process and outlive the window. Without this they
        // would still point at a log inside this test's temporary directory.
        el::Configurations quiet;
        quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        quiet.setGlobally(el::ConfigurationType::ToFile, "false");
        el::Loggers::reconfigureAllLoggers(quiet);
    }
    void WaitForSetUp()
    {
        // OnSetup stores the screen and connects the key handlers in the same callback, so once
        // the screen is seen from outside it, keys are handled too. A failed assertion here leaves
        // only this helper, not the calling test.
        ASSERT_TRUE(kesto::testing::RunUntil([this] { return window->GetScreen() != nullptr; }));
        Pump();
    }
    // A key event handed to the window as GTK would hand it.
    void SendKey(guint keyval, bool press)
    {
        // The event lives on the stack and only borrows the window pointer, so nothing is freed
        // afterwards. It goes straight to the widget and so bypasses DispatchInScope, which sees
        // only events that GDK dispatches.
        GdkEventKey event{};
        event.type = press ? GDK_KEY_PRESS : GDK_KEY_RELEASE;
        event.window = window->get_window()->gobj();
        event.send_event = TRUE;
        event.keyval = keyval;
        gtk_widget_event(GTK_WIDGET(window->gobj()), reinterpret_cast<GdkEvent*>(&event));
    }
    void Press(guint keyval) { SendKey(keyval, true); }
    void Release(guint keyval) { SendKey(keyval, false); }
    std::vector<std::string> Events()
    {
        // Runs the loop until idle before reading the list, then empties it, so each call returns
        // just what happened since the previous one.
        kesto::testing::RunUntilIdle();
        auto result = events;
        events.clear();
        return result;
    }

    // The window builds the real composition root: its system commands are recorded, not run.
    kesto::testing::ScopedCommandRunner runner{std::make_shared<kesto::testing::RecordingCommandRunner>()};
    // Declared before the window, so it is destroyed after it and the log directory outlasts its
    // user.
    kesto::testing::TempDir dir;
    std::shared_ptr<MainWindow> window;
    std::vector<std::string> events;
};

using EventList = std::vector<std::string>;

TEST_F(MainWindowTest, SplashUntilSetUpThenTheFramedEmptyScreen)
{
    auto* stack = dynamic_cast<Gtk::Stack*>(window->get_child());
    ASSERT_NE(stack, nullptr);
    auto* splash = dynamic_cast<Gtk::Label*>(stack->get_visible_child());
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->get_name(), "device-name-label");
    EXPECT_EQ(splash->get_text(), "TARN-50 Korvan");
    // SetUp has only built the window; the screen stays null until the loop has run the set-up.
    EXPECT_EQ(window->GetScreen(), nullptr);
    // No key handler is connected yet, so these presses are dropped rather than queued for later.
    Press(GDK_KEY_a);
    Press(GDK_KEY_F5);
    WaitForSetUp();
    EXPECT_EQ(stack->get_visible_child(), window->GetScreen().get());
    EXPECT_TRUE(Events().empty()) << "keys before the set-up are not handled";

    auto running = Capture(*window);
    SaveScreenshot(*window, "EmptyScreen-in-window");
    // The corner belongs to the black frame, the middle of the 320 by 240 window to the still
    // empty white screen.
    EXPECT_EQ(PixelAt(running, 5, 5), 0x000000u);
    EXPECT_EQ(PixelAt(running, 160, 120), 0xffffffu);
    window->GetScreen()->UpdateClock(1'700'000'000);
    window->GetScreen()->SetBatteryStatus(4, true, 0.3f);
    SaveScreenshot(*window, "EmptyScreen-with-bar");
    const std::string log = dir.ReadFile("app.log");
    EXPECT_NE(log.find("INFO ******* Korvan App startup finished"), std::string::npos);
    // The splash was on the display before the long build began.
    ASSERT_NE(log.find("INFO Splash screen drawn"), std::string::npos) << log;
    // The trailing asterisks pick the line that opens the set-up, not the "startup finished" line.
    EXPECT_LT(log.find("INFO Splash screen drawn"), log.find("INFO ******* Korvan App startup ***"));
}

// A FIFO in place of the logger configuration is refused at once: reading it
// would wait for a writer that never comes, before the window exists. Should
// the read wait, the test opens the other end after a minute and fails.
TEST_F(MainWindowTest, AFifoInPlaceOfTheLoggerConfigurationIsRefusedWithoutWaiting)
{
    kesto::testing::TempDir fifoDir;
    const std::string fifo = fifoDir / "korvan-app-logger.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> built{false};
    std::atomic<bool> released{false};
    // Waits up to 600 times 100 ms, one minute. The non-blocking open fails at once when nobody
    // reads the FIFO, so this thread cannot hang itself; if a reader is waiting, opening and
    // closing the end lets its read finish.
    std::thread release([&] {
        for (int i = 0; i < 600 && !built; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!built) {
            released = true;
            const int end = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (end >= 0) {
                close(end);
            }
        }
    });
    kesto::testing::LogCapture log;
    auto other = std::make_shared<MainWindow>(MakeResourceLocator(fifoDir.Path().string()));
    // Set before the join, otherwise the thread would sleep out its full minute and report a wait
    // that never happened.
    built = true;
    release.join();
    EXPECT_FALSE(released) << "the logger configuration was waited for";
    EXPECT_TRUE(log.Contains("it is a FIFO, not a regular file <- using hardcoded default"));
    other->hide();
    other.reset();
}

// A damaged logger configuration still leaves a log in the instrument's own
// directory: the built-in default is taken, or fills in what the file lacks.
TEST_F(MainWindowTest, ADamagedLoggerConfigurationStillWritesTheLogInTheOwnDirectory)
{
    // Its directory is not expected to exist, so a surviving file name is refused as well. The
    // text has 88 characters; half of it, 44, ends inside the key at "FILEN".
    const std::string whole = "* GLOBAL:\n   FORMAT = \"%level %msg\"\n   FILENAME = \"/nowhere/else.log\"\n"
                              "   TO_FILE = true\n";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"cut inside the file name", whole.substr(0, whole.find("else"))},
        {"not a configuration", "[]"},
        {"no file", "* GLOBAL:\n   TO_FILE = false\n"},
        {"empty", ""},
    };
    int n = 0;
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        kesto::testing::TempDir caseDir;
        caseDir.WriteFile("korvan-app-logger.conf", text);
        auto other = std::make_shared<MainWindow>(MakeResourceLocator(caseDir.Path().string()));
        // The number makes each marker unique to its case. The flush puts it on disk before the
        // file is read, and the file is the default's korvan-app.log, not one named by the
        // configuration.
        const std::string marker = "marker of case " + std::to_string(++n);
        LOG(INFO) << marker;
        el::Loggers::flushAll();
        EXPECT_NE(caseDir.ReadFile("korvan-app.log").find(marker), std::string::npos);
        other->hide();
        other.reset();
    }
}

TEST_F(MainWindowTest, KeysBecomeTextOnPressAndThePowerKeyReportsOncePerPress)
{
    WaitForSetUp();
    Press(GDK_KEY_a);
    Release(GDK_KEY_a);
    Press(GDK_KEY_Return);
    Release(GDK_KEY_Return);
    Press(GDK_KEY_space);
    Release(GDK_KEY_space);
    Press(GDK_KEY_udiaeresis);
    // Releases add nothing. The last key is U+00FC: its upper bits, 3, give 0xC3 and its lower
    // six, 0x3C, give 0xBC.
    EXPECT_EQ(Events(), (EventList{"text:a", "text:\r", "text: ", "text:\xC3\xBC"}));

    // Held: the key repeats its press.
    Press(GDK_KEY_F5);
    // The first press disarms the power key, and only an F5 release arms it again, so the repeats
    // are ignored. F5 has no character, so no text appears either.
    Press(GDK_KEY_F5);
    Press(GDK_KEY_F5);
    Release(GDK_KEY_F5);
    EXPECT_EQ(Events(), (EventList{"power"}));
    // Typing between two presses does not swallow the second.
    Press(GDK_KEY_F5);
    Release(GDK_KEY_F5);
    Press(GDK_KEY_b);
    Release(GDK_KEY_b);
    Press(GDK_KEY_F5);
    Release(GDK_KEY_F5);
    EXPECT_EQ(Events(), (EventList{"power", "text:b", "power"}));

    // The state flips on the release, so three releases alone give three alternating events.
    Release(GDK_KEY_F12);
    Release(GDK_KEY_F12);
    Release(GDK_KEY_F12);
    EXPECT_EQ(Events(), (EventList{"plugged", "unplugged", "plugged"}));

    // This call ignores the arming that F5 obeys but respects a disabled signal, so only the first
    // of the three attempts is recorded.
    window->EmitPowerButtonPressed();
    window->PowerButtonPressed.Disable();
    window->EmitPowerButtonPressed();
    Press(GDK_KEY_F5);
    EXPECT_EQ(Events(), (EventList{"power"}));
}

TEST_F(MainWindowTest, RealKeyboardPowerKeyHeldGivesOneEvent)
{
    WaitForSetUp();
    Click(300, 230);  // focus follows the pointer without a window manager
    // Throws away whatever the click caused, so the list below starts empty.
    Events();
    Key(XK_F5, true);
    Key(XK_F5, true);
    Key(XK_F5, false);
    Key(XK_x, true);
    Key(XK_x, false);
    // Return and space must reach the application, not the window's own key bindings.
    Key(XK_Return, true);
    Key(XK_Return, false);
    Key(XK_space, true);
    Key(XK_space, false);
    EXPECT_EQ(Events(), (EventList{"power", "text:x", "text:\r", "text: "}));
}

TEST(CodepointToUtf8Test, EncodesEveryRangeAndReplacesTooLargeValues)
{
    // One value for each encoded length. For 0x20AC the parts 2, 2 and 0x2C become E2 82 AC.
    // 0x110000 is one past the largest code point and gives the replacement character.
    EXPECT_EQ(CodepointToUtf8('A'), "A");
    EXPECT_EQ(CodepointToUtf8(0xE9), "\xC3\xA9");
    EXPECT_EQ(CodepointToUtf8(0x20AC), "\xE2\x82\xAC");
    EXPECT_EQ(CodepointToUtf8(0x1F600), "\xF0\x9F\x98\x80");
    EXPECT_EQ(CodepointToUtf8(0x110000), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvan::local_ui::testing
