#include "UiTestSupport.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/main.h>
#include <gtkmm/stylecontext.h>

#include "kesto-utils/testing/LoopRunner.h"

// Xlib's macros (None, Bool, Status) clash with other headers: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace korvan::local_ui::testing {
namespace {

// Brings up GTK once for the whole test binary, on the display of DISPLAY.
class GtkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display (DISPLAY unset?)";
        Gtk::Main::init_gtkmm_internals();
        // The style sheet the main window loads, for tests that build screens alone.
        auto css = Gtk::CssProvider::create();
        css->load_from_path(std::string(KORVAN_UI_RESOURCE_DIR) + "/style.css");
        Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

Display* XDisplay()
{
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

}  // namespace

std::shared_ptr<FileLocator> MakeResourceLocator(const std::string& configurationDirectory)
{
    FileLocator::Paths paths;
    paths.configuration = configurationDirectory;
    paths.temporaryBase = configurationDirectory;
    paths.locale = KORVAN_UI_LOCALE_DIR;
    auto locator = std::make_shared<FileLocator>(paths);
    locator->AddResourcePath(KORVAN_UI_RESOURCE_DIR);
    return locator;
}

namespace {

// A timer due this soon counts as work under way: a redraw the window has queued
// waits for its next frame, at most a refresh interval away. A timer further off
// belongs to the program's own timekeeping, which the test moves on itself.
constexpr gint kFrameHorizonMs = 40;
// A loop that never comes to rest (a source ready at every turn) fails the test
// instead of holding it until the run's time-out.
constexpr auto kRestLimit = std::chrono::seconds(60);

enum class Turn { kDispatched, kWaiting, kAtRest };

// One turn of the default context, as g_main_context_iteration takes it, except
// that it blocks only for a timer due within the frame horizon.
Turn TurnOnce(GMainContext* context)
{
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    std::vector<GPollFD> fds(32);
    gint timeout = -1;
    gint count = 0;
    while ((count = g_main_context_query(context, priority, &timeout, fds.data(), gint(fds.size()))) >
           gint(fds.size())) {
        fds.resize(std::size_t(count));
    }
    const bool near = timeout >= 0 && timeout <= kFrameHorizonMs;
    g_main_context_get_poll_func(context)(fds.data(), guint(count), near ? timeout : 0);
    if (g_main_context_check(context, priority, fds.data(), count)) {
        g_main_context_dispatch(context);
        return Turn::kDispatched;
    }
    return near ? Turn::kWaiting : Turn::kAtRest;
}

}  // namespace

void Pump()
{
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
        ADD_FAILURE() << "the main loop runs on another thread";
        return;
    }
    const auto limit = std::chrono::steady_clock::now() + kRestLimit;
    for (;;) {
        // Once the server has answered a round trip, every event our requests so
        // far caused is in the queue, where the next turn finds it.
        gdk_display_sync(gdk_display_get_default());
        const Turn turn = TurnOnce(context);
        if (turn == Turn::kAtRest) {
            break;
        }
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "the main loop did not come to rest within " << kRestLimit.count() << " s";
            break;
        }
    }
    g_main_context_release(context);
}

void RunFor(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        gdk_display_sync(gdk_display_get_default());
        kesto::testing::RunUntilIdle(1000);
        g_usleep(5000);
    }
    Pump();
}

Glib::RefPtr<Gdk::Pixbuf> Capture(Gtk::Window& window)
{
    Pump();
    auto gdkWindow = window.get_window();
    return Gdk::Pixbuf::create(gdkWindow, 0, 0, gdkWindow->get_width(), gdkWindow->get_height());
}

std::string SaveScreenshot(Gtk::Window& window, const std::string& name)
{
    const std::filesystem::path directory = std::filesystem::path(KORVAN_UI_RESOURCE_DIR).parent_path() / "screenshots";
    std::filesystem::create_directories(directory);
    const std::string path = (directory / (name + ".png")).string();
    Capture(window)->save(path, "png");
    return path;
}

unsigned PixelAt(const Glib::RefPtr<Gdk::Pixbuf>& pixbuf, int x, int y)
{
    const guint8* p = pixbuf->get_pixels() + y * pixbuf->get_rowstride() + x * pixbuf->get_n_channels();
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | unsigned(p[2]);
}

void Click(int x, int y)
{
    Display* display = XDisplay();
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    Pump();
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    Pump();
}

void Key(unsigned keysym, bool press)
{
    Display* display = XDisplay();
    // On a busy machine the release may reach the server later than its repeat
    // delay, which would type the key again: the test's own server repeats nothing.
    XAutoRepeatOff(display);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), press ? True : False, CurrentTime);
    XFlush(display);
    Pump();
}

}  // namespace korvan::local_ui::testing
