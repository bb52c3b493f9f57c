// The baseline of the idle benchmark: a gtkmm window of the instrument's size
// that draws one of the program's SVG screens and then sits idle, in a process
// of its own. It draws the screen as the program does (librsvg through
// GdkPixbuf's loader, scaled to fit with its aspect kept, the picture kept in
// the display's form and shown by an image widget) and runs on the program's
// allocator with its settings, so what it holds is what any window showing
// such a screen must hold.
//   korvan-bench-screen-window <screen.svg>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gdk/gdk.h>
#include <gdkmm/pixbufloader.h>
#include <glibmm/main.h>
#include <gtkmm/image.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include "kesto-utils/Allocator.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The screen's text with its translation marks taken out: _(TEXT) stands for TEXT.
std::string ScreenText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    for (std::size_t start = 0; (start = text.find(">_(", start)) != std::string::npos;) {
        const std::size_t end = text.find(")<", start);
        if (end == std::string::npos) {
            break;
        }
        text.erase(end, 1);
        text.erase(start + 1, 2);
        start = end;
    }
    return text;
}

Glib::RefPtr<Gdk::Pixbuf> Rasterise(const std::string& svg)
{
    auto loader = Gdk::PixbufLoader::create("svg");
    loader->signal_size_prepared().connect([&loader](int naturalWidth, int naturalHeight) {
        int width = kWidth;
        int height = kHeight;
        if (naturalWidth > 0 && naturalHeight > 0) {
            if (static_cast<double>(naturalHeight) * kWidth > static_cast<double>(naturalWidth) * kHeight) {
                width = static_cast<int>(0.5 + static_cast<double>(naturalWidth) * kHeight / naturalHeight);
            } else {
                height = static_cast<int>(0.5 + static_cast<double>(naturalHeight) * kWidth / naturalWidth);
            }
        }
        loader->set_size(std::max(width, 1), std::max(height, 1));
    });
    loader->write(reinterpret_cast<const guint8*>(svg.data()), svg.size());
    loader->close();
    return loader->get_pixbuf();
}

}  // namespace

int main(int argc, char** argv)
{
    kesto::ConfigureAllocator();
    Gtk::Main kit(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <screen.svg>\n", argv[0]);
        return 2;
    }
    Gtk::Window window;
    window.set_default_size(kWidth, kHeight);
    Gtk::Image image;
    window.add(image);
    window.show_all();
    try {
        const auto pixbuf = Rasterise(ScreenText(argv[1]));
        image.set(Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(
            gdk_cairo_surface_create_from_pixbuf(pixbuf->gobj(), 1, window.get_window()->gobj()), true)));
    } catch (const Glib::Error& error) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.what().c_str());
        return 1;
    }
    // As the program does once a new screen is drawn and the loop is idle.
    Glib::signal_idle().connect_once([] { kesto::ReturnFreedMemory(); }, Glib::PRIORITY_LOW);
    Gtk::Main::run(window);
    return 0;
}
