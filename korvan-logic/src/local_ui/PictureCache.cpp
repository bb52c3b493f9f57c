#include "korvan-logic/local_ui/PictureCache.h"

#include <algorithm>

#include <gdkmm/pixbufloader.h>

namespace korvan::local_ui {

Glib::RefPtr<Gdk::Pixbuf> RasteriseSvg(const std::string& svg, int width, int height)
{
    auto loader = Gdk::PixbufLoader::create("svg");
    loader->signal_size_prepared().connect([&loader, width, height](int naturalWidth, int naturalHeight) {
        const double w = naturalWidth;
        const double h = naturalHeight;
        int scaledWidth = width;
        int scaledHeight = height;
        if (naturalWidth <= 0 || naturalHeight <= 0) {
            // No size of its own: the whole area.
        } else if (h * width > w * height) {
            scaledWidth = static_cast<int>(0.5 + w * height / h);
        } else {
            scaledHeight = static_cast<int>(0.5 + h * width / w);
        }
        loader->set_size(std::max(scaledWidth, 1), std::max(scaledHeight, 1));
    });
    try {
        loader->write(reinterpret_cast<const guint8*>(svg.data()), svg.size());
        loader->close();
    } catch (const Glib::Error&) {
        try {
            loader->close();
        } catch (const Glib::Error&) {
        }
        throw;
    }
    return loader->get_pixbuf();
}

PictureCache::PictureCache(int width, int height, std::size_t capacity) :
    width_(width),
    height_(height),
    capacity_(capacity == 0 ? 1 : capacity)
{
}

Glib::RefPtr<Gdk::Pixbuf> PictureCache::Get(const std::string& svg)
{
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
        if (it->first == svg) {
            pictures_.splice(pictures_.begin(), pictures_, it);
            return pictures_.front().second;
        }
    }
    auto pixbuf = RasteriseSvg(svg, width_, height_);
    ++rasterised_;
    pictures_.emplace_front(svg, pixbuf);
    if (pictures_.size() > capacity_) {
        pictures_.pop_back();
    }
    return pixbuf;
}

}  // namespace korvan::local_ui
