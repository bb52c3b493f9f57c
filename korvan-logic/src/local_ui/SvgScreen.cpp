#include "korvan-logic/local_ui/SvgScreen.h"

#include <giomm/memoryinputstream.h>
#include <gdkmm/pixbuf.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/local_ui/Image.h"

namespace korvan::local_ui {
namespace {

// Shown in place of a screen whose text the loader refused.
std::string FailurePicture(int width, int height, const std::string& error)
{
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\">"
           "<rect width=\"" + w + "\" height=\"" + h + "\" fill=\"#ffffff\"/>"
           "<text x=\"16\" y=\"40\" font-family=\"DejaVu Sans\" font-size=\"18\" font-weight=\"bold\" "
           "fill=\"#c62828\">SCREEN ERROR</text>"
           "<text x=\"16\" y=\"70\" font-family=\"DejaVu Sans\" font-size=\"12\" fill=\"#1a1a1a\">" +
           EscapeXml(error.substr(0, 60)) + "</text></svg>";
}

}  // namespace

SvgScreen::SvgScreen(int width, int height) : width_(width), height_(height)
{
    button_.set_name("Svg button");
    button_.get_style_context()->add_class("svg-button");
    button_.set_relief(Gtk::RELIEF_NONE);
    button_.set_size_request(width, height);
    button_.set_events(Gdk::BUTTON_PRESS_MASK);
    button_.set_focus_on_click(false);
    button_.set_can_focus(false);
    button_.signal_button_press_event().connect(sigc::mem_fun(*this, &SvgScreen::OnPress), false);
    put(button_, 0, 0);
    button_.show();
}

void SvgScreen::SetPressCallback(std::function<void(kesto::Point)> callback)
{
    pressCallback_ = std::move(callback);
}

void SvgScreen::SetContent(const std::string& svg, std::function<void(kesto::Point)> callback)
{
    SetPressCallback(std::move(callback));
    Render(svg);
}

void SvgScreen::Render(const std::string& svg)
{
    if (svg.empty()) {
        return;
    }
    try {
        TryRender(svg);
    } catch (const Glib::Error& error) {
        LOG(ERROR) << "Unable to render screen: " << error.what();
        try {
            TryRender(FailurePicture(width_, height_, error.what()));
        } catch (const Glib::Error& again) {
            LOG(ERROR) << "Unable to render screen error: " << again.what();
        }
    }
}

bool SvgScreen::TryRender(const std::string& svg)
{
    auto stream = Gio::MemoryInputStream::create();
    stream->add_data(svg);
    auto pixbuf = Gdk::Pixbuf::create_from_stream_at_scale(stream, width_, height_, true);
    auto image = std::make_shared<Gtk::Image>(pixbuf);
    image->override_background_color(Gdk::RGBA("#ffffff"), Gtk::STATE_FLAG_NORMAL);
    image->override_color(Gdk::RGBA("#ffffff"), Gtk::STATE_FLAG_NORMAL);
    image->set_name("SVG Image");
    button_.set_image(*image);
    button_.queue_draw();
    image_ = std::move(image);
    return true;
}

bool SvgScreen::OnPress(GdkEventButton* event)
{
    if (event->type != GDK_BUTTON_PRESS) {
        return true;
    }
    const kesto::Point point{static_cast<int>(event->x), static_cast<int>(event->y)};
    if (pressCallback_) {
        pressCallback_(point);
    }
    return true;
}

}  // namespace korvan::local_ui
