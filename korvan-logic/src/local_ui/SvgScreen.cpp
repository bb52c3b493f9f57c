#include "korvan-logic/local_ui/SvgScreen.h"

#include <vector>

#include <glibmm/main.h>

#include "kesto-utils/Allocator.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/local_ui/Image.h"

namespace korvan::local_ui {
namespace {

constexpr std::size_t kFailureLineCharacters = 40;  // 12 px DejaVu within the margins
constexpr std::size_t kFailureLines = 8;
// The picture shown and the one before it: a refresh with unchanged values and
// a step away and back (a dialog, a confirmation) draw nothing. Each picture is
// a quarter megabyte; a longer history mostly held stale progress pictures and
// the start-up screens for good.
constexpr std::size_t kKeptPictures = 2;

// The error text cut into short lines at blanks (a word longer than a line is
// cut inside); what does not fit the lines ends with an ellipsis.
std::vector<std::string> FailureLines(const std::string& error)
{
    std::vector<std::string> lines{""};
    std::size_t start = 0;
    while (start < error.size()) {
        std::size_t end = error.find(' ', start);
        std::string word = error.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? error.size() : end + 1;
        while (!word.empty()) {
            std::string& line = lines.back();
            const std::size_t room = kFailureLineCharacters - line.size() - (line.empty() ? 0 : 1);
            if (word.size() <= room) {
                line += (line.empty() ? "" : " ") + word;
                word.clear();
            } else if (line.empty()) {
                line = word.substr(0, kFailureLineCharacters);
                word.erase(0, kFailureLineCharacters);
                lines.emplace_back();
            } else {
                lines.emplace_back();
            }
        }
    }
    if (lines.back().empty() && lines.size() > 1) {
        lines.pop_back();
    }
    if (lines.size() > kFailureLines) {
        lines.resize(kFailureLines);
        lines.back() = lines.back().substr(0, kFailureLineCharacters - 3) + "...";
    }
    return lines;
}

// Shown in place of a screen whose text the loader refused.
std::string FailurePicture(int width, int height, const std::string& error)
{
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\">"
                      "<rect width=\"" + w + "\" height=\"" + h + "\" fill=\"#ffffff\"/>"
                      "<text x=\"8\" y=\"32\" font-family=\"DejaVu Sans\" font-size=\"18\" font-weight=\"bold\" "
                      "fill=\"#c62828\">SCREEN ERROR</text>";
    int y = 56;
    for (const std::string& line : FailureLines(error)) {
        svg += "<text x=\"8\" y=\"" + std::to_string(y) +
               "\" font-family=\"DejaVu Sans\" font-size=\"12\" fill=\"#1a1a1a\">" + EscapeXml(line) + "</text>";
        y += 16;
    }
    return svg + "</svg>";
}

}  // namespace

SvgScreen::SvgScreen(int width, int height) : width_(width), height_(height), pictures_(width, height, kKeptPictures)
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
    // The picture shown is this text's already: nothing to draw.
    if (svg == shownSvg_ && image_) {
        return;
    }
    try {
        ShowPicture(pictures_.Get(svg, get_window()));
        shownSvg_ = svg;
    } catch (const Glib::Error& error) {
        LOG(ERROR) << "Unable to render screen: " << error.what();
        shownSvg_.clear();
        // The buttons of the screen that was meant are not shown: touches
        // must not reach them.
        pressCallback_ = nullptr;
        try {
            ShowPicture(pictures_.Get(FailurePicture(width_, height_, error.what()), get_window()));
        } catch (const Glib::Error& again) {
            LOG(ERROR) << "Unable to render screen error: " << again.what();
        }
    }
}

void SvgScreen::ShowPicture(const Cairo::RefPtr<Cairo::Surface>& picture)
{
    if (image_) {
        image_->set(picture);
    } else {
        auto image = std::make_shared<Gtk::Image>();
        image->set(picture);
        image->override_background_color(Gdk::RGBA("#ffffff"), Gtk::STATE_FLAG_NORMAL);
        image->override_color(Gdk::RGBA("#ffffff"), Gtk::STATE_FLAG_NORMAL);
        image->set_name("SVG Image");
        button_.set_image(*image);
        image_ = std::move(image);
    }
    button_.queue_draw();
    ReturnFreedMemory();
}

void SvgScreen::ReturnFreedMemory()
{
    // Making a screen (its text, the renderer's tree, the rasterised rows)
    // allocates and frees far more than the screen then holds, and the pages
    // freed inside the heap would stay with the process. Once the new screen
    // is drawn and the loop has nothing left to do, they go back to the system.
    // The heap is the process's, not this screen's: one trim waits at a time,
    // and it does not refer to a screen that may be gone when it runs.
    static bool trimPending = false;
    if (!trimPending) {
        trimPending = true;
        Glib::signal_idle().connect_once([] {
            trimPending = false;
            kesto::ReturnFreedMemory();
        }, Glib::PRIORITY_LOW);
    }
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
