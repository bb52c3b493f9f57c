#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <utility>

#include <cairomm/surface.h>
#include <gdkmm/pixbuf.h>
#include <gdkmm/window.h>

namespace korvan::local_ui {

// The picture of an SVG text scaled to fit width x height with its aspect kept
// (at least 1 x 1); throws Glib::Error for a text the loader refuses. The
// loader is named rather than guessed from the bytes, which would open the
// system's MIME database and keep it mapped.
Glib::RefPtr<Gdk::Pixbuf> RasteriseSvg(const std::string& svg, int width, int height);

// Rasterises SVG texts at a fixed size and keeps the last few pictures, so a
// screen shown again with the same values and layers is neither parsed nor
// rasterised again (a fraction of a microsecond against milliseconds). A
// picture is kept in the form the display draws, so an image widget showing it
// holds the same pixels rather than a converted copy of its own.
class PictureCache {
public:
    static constexpr std::size_t kDefaultCapacity = 8;

    PictureCache(int width, int height, std::size_t capacity = kDefaultCapacity);

    // The picture of the text; throws Glib::Error for a text the loader refuses
    // (which is not kept). A new picture is made like the images of drawnOn
    // (memory the display server reads directly), or in plain memory without it.
    Cairo::RefPtr<Cairo::Surface> Get(const std::string& svg, const Glib::RefPtr<Gdk::Window>& drawnOn = {});

    // How many texts were rasterised so far.
    std::size_t GetRasterisedCount() const { return rasterised_; }

private:
    int width_;
    int height_;
    std::size_t capacity_;
    // Most recently used first.
    std::list<std::pair<std::string, Cairo::RefPtr<Cairo::Surface>>> pictures_;
    std::size_t rasterised_ = 0;
};

}  // namespace korvan::local_ui
