#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtkmm/button.h>
#include <gtkmm/fixed.h>
#include <gtkmm/image.h>

#include "kesto-utils/Point.h"
#include "korvan-logic/local_ui/PictureCache.h"

namespace korvan::local_ui {

// A display area that the frame shows and hides.
class BaseScreen : public Gtk::Fixed {
public:
    // Run by the frame just after it has shown the widget.
    virtual void OnShown() {}
    // Run by the frame just before it hides the widget.
    virtual void OnHiding() = 0;
    virtual void OnReserved() = 0;
};

// Puts the picture of an SVG text on the display at a fixed size and reports
// presses on it as points relative to its top-left corner. Knows nothing of
// screens, keys or layers.
class SvgScreen : public BaseScreen {
public:
    SvgScreen(int width, int height);

    void OnHiding() override {}
    void OnReserved() override {}

    void SetPressCallback(std::function<void(kesto::Point)> callback);
    // Rasterises the text at the widget size (aspect kept). An empty text keeps
    // the picture shown. A text the loader cannot read is logged and replaced by
    // a picture that says the screen cannot be shown.
    void Render(const std::string& svg);
    void SetContent(const std::string& svg, std::function<void(kesto::Point)> callback);

    int GetWidth() const { return width_; }
    // How many texts this widget had to rasterise.
    std::size_t GetRasterisedCount() const { return pictures_.GetRasterisedCount(); }
    int GetHeight() const { return height_; }

private:
    bool OnPress(GdkEventButton* event);
    void ShowPicture(const Cairo::RefPtr<Cairo::Surface>& picture);
    static void ReturnFreedMemory();

    int width_;
    int height_;
    PictureCache pictures_;
    // The text whose picture is shown; empty after a failure.
    std::string shownSvg_;
    std::shared_ptr<Gtk::Image> image_;
    Gtk::Button button_;
    std::function<void(kesto::Point)> pressCallback_;
};

}  // namespace korvan::local_ui
