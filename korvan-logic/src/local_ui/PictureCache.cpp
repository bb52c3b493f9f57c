#include "korvan-logic/local_ui/PictureCache.h"

#include <algorithm>
#include <string_view>

#include <gdk/gdk.h>
#include <gdkmm/pixbufloader.h>

namespace korvan::local_ui {
namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A text element holding nothing but blanks draws nothing, yet the renderer
// lays it out in its own default face (a serif one that no screen shows) and
// keeps that font open for good. Such elements are handed over empty, which
// the renderer skips; the picture is the same.
std::string WithoutBlankTexts(const std::string& svg)
{
    constexpr std::string_view kOpen = "<text";
    constexpr std::string_view kClose = "</text>";
    std::string result;
    std::size_t copied = 0;
    std::size_t position = 0;
    while ((position = svg.find(kOpen, position)) != std::string::npos) {
        position += kOpen.size();
        if (position >= svg.size() || !(IsBlank(svg[position]) || svg[position] == '>')) {
            continue;  // another element whose name starts alike
        }
        // The end of the start tag; a quoted value may hold a '>'.
        char quote = 0;
        std::size_t end = position;
        for (; end < svg.size(); ++end) {
            const char c = svg[end];
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (end == svg.size()) {
            break;
        }
        position = end + 1;
        if (svg[end - 1] == '/') {
            continue;
        }
        const std::size_t contentEnd = svg.find('<', position);
        if (contentEnd == std::string::npos) {
            break;
        }
        if (contentEnd > position && svg.compare(contentEnd, kClose.size(), kClose) == 0 &&
            std::all_of(svg.begin() + static_cast<std::ptrdiff_t>(position),
                        svg.begin() + static_cast<std::ptrdiff_t>(contentEnd), IsBlank)) {
            result.append(svg, copied, position - copied);
            copied = contentEnd;
        }
        position = contentEnd;
    }
    if (copied == 0) {
        return svg;
    }
    result.append(svg, copied, std::string::npos);
    return result;
}

}  // namespace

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
    const std::string shown = WithoutBlankTexts(svg);
    try {
        loader->write(reinterpret_cast<const guint8*>(shown.data()), shown.size());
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

Cairo::RefPtr<Cairo::Surface> PictureCache::Get(const std::string& svg, const Glib::RefPtr<Gdk::Window>& drawnOn)
{
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
        if (it->first == svg) {
            pictures_.splice(pictures_.begin(), pictures_, it);
            return pictures_.front().second;
        }
    }
    // The oldest picture makes room before the new one is made, so no more
    // than the kept number are ever held at once.
    if (pictures_.size() >= capacity_) {
        pictures_.pop_back();
    }
    // The pixel rows converted once to the display's premultiplied form, which
    // the image widget draws as it is; the rasterised rows are not kept. A
    // picture in plain memory would get a second copy on its first drawing.
    const auto pixbuf = RasteriseSvg(svg, width_, height_);
    auto picture = Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(
        gdk_cairo_surface_create_from_pixbuf(pixbuf->gobj(), 1, drawnOn ? drawnOn->gobj() : nullptr), true));
    ++rasterised_;
    pictures_.emplace_front(svg, picture);
    return picture;
}

}  // namespace korvan::local_ui
