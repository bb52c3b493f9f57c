#include "korvan-logic/local_ui/PictureCache.h"

#include <giomm/memoryinputstream.h>

namespace korvan::local_ui {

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
    auto stream = Gio::MemoryInputStream::create();
    stream->add_data(svg);
    auto pixbuf = Gdk::Pixbuf::create_from_stream_at_scale(stream, width_, height_, true);
    ++rasterised_;
    pictures_.emplace_front(svg, pixbuf);
    if (pictures_.size() > capacity_) {
        pictures_.pop_back();
    }
    return pixbuf;
}

}  // namespace korvan::local_ui
