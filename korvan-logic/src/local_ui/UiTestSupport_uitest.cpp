#include "UiTestSupport.h"

#include <filesystem>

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

void Pump(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        gdk_display_sync(gdk_display_get_default());
        kesto::testing::RunUntilIdle(1000);
        g_usleep(5000);
    }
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
    Pump(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    Pump(std::chrono::milliseconds(100));
}

void Key(unsigned keysym, bool press)
{
    Display* display = XDisplay();
    // On a busy machine the release may reach the server later than its repeat
    // delay, which would type the key again: the test's own server repeats nothing.
    XAutoRepeatOff(display);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), press ? True : False, CurrentTime);
    XFlush(display);
    Pump(std::chrono::milliseconds(60));
}

}  // namespace korvan::local_ui::testing
