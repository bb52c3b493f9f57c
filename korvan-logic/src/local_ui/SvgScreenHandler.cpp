/*
 * Ties one image to the keymap for its touch areas and to the widget that displays it. A show call
 * prepares callbacks or layers, then hands the final SVG and a touch function to the screen and
 * keeps the returned widget for Update. Touches come back to Callback, which finds the button at
 * the point and passes its key to the key input callback, then runs the button's slot. Layer
 * changes go to keymap and image alike, so the keys follow the picture. SetValues, ShowLayer and
 * HideLayer do not redraw: a show call or Update must follow.
 */
#include "korvan-logic/local_ui/SvgScreenHandler.h"

#include <chrono>

#include "kesto-utils/Log.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::local_ui {
namespace {

// A picture 214 high is shown framed, one of 215 takes the full screen.
constexpr int kFullScreenMinimumHeight = 215;
constexpr std::chrono::microseconds kSlowCallback{2000};

}  // namespace

SvgScreenHandler::SvgScreenHandler(const Image& image, const kesto::Keymap& keymap, std::shared_ptr<Screen> screen) :
    image_(image),
    keymap_(keymap),
    screen_(std::move(screen))
{
}

void SvgScreenHandler::Show()
{
    image_.Load();
    ShowSvgScreen();
}

void SvgScreenHandler::ShowWithCallbacks(const std::map<std::string, KeySlot>& callbacks)
{
    image_.Load();
    ConnectCallbacks(callbacks);
    ShowSvgScreen();
}

void SvgScreenHandler::ShowWithVisibility(const std::map<std::string, bool>& layers)
{
    ApplyVisibility(layers);
    ShowSvgScreen();
}

void SvgScreenHandler::ShowWithVisibilityAndCallbacks(const std::map<std::string, bool>& layers,
                                                      const std::map<std::string, KeySlot>& callbacks)
{
    ConnectCallbacks(callbacks);
    ApplyVisibility(layers);
    ShowSvgScreen();
}

void SvgScreenHandler::SetValues(const std::map<std::string, std::string>& values,
                                 const std::set<std::string>& templates)
{
    // Each call replaces the whole set: a key given last time but missing now is dropped.
    values_.clear();
    for (const auto& [key, value] : values) {
        // The values end up inside SVG text, where a raw < or & would break the markup.
        values_[key] = EscapeXml(value);
    }
    templates_ = templates;
    image_.ReplacePlaceholders(values_, templates_);
}

void SvgScreenHandler::ShowLayer(const std::string& layer)
{
    keymap_.EnableLayer(layer);
    image_.SetLayerVisibility(layer, true);
}

void SvgScreenHandler::HideLayer(const std::string& layer)
{
    keymap_.DisableLayer(layer);
    image_.SetLayerVisibility(layer, false);
}

void SvgScreenHandler::Update()
{
    if (!shownWidget_) {
        LOG(WARNING) << "Screen update before its first show ignored: " << image_.GetPath();
        return;
    }
    // The widget shows this picture now, so its touches must come here too.
    shownWidget_->SetContent(image_.GetFinalSVGData(), TouchFunction());
}

void SvgScreenHandler::UpdateVisibility(const std::map<std::string, bool>& layers)
{
    // The layers are applied even when Update then returns early, so the first show already has
    // them.
    ApplyVisibility(layers);
    Update();
}

void SvgScreenHandler::SetKeyInputCallback(const KeyInputSlot& callback)
{
    keyInputCallback_ = callback;
}

std::function<void(kesto::Point)> SvgScreenHandler::TouchFunction()
{
    // The slot empties itself when the handler goes, so a late touch calls nothing.
    sigc::slot<void(kesto::Point)> slot = sigc::mem_fun(*this, &SvgScreenHandler::Callback);
    return [slot](kesto::Point point) {
        if (!slot.empty()) {
            slot(point);
        }
    };
}

void SvgScreenHandler::ShowSvgScreen()
{
    const std::string text = image_.GetFinalSVGData();
    if (image_.GetHeight() < kFullScreenMinimumHeight) {
        shownWidget_ = screen_->ShowFramedSvgScreen(text, TouchFunction());
    } else {
        shownWidget_ = screen_->ShowFullScreenSvgScreen(text, TouchFunction());
    }
}

void SvgScreenHandler::Callback(kesto::Point point)
{
    LOG(TRACE) << "Screen Press Coord: " << point.x << "x" << point.y;
    const kesto::Keymap::Button* button = keymap_.FindButton(point);
    if (button == nullptr) {
        return;
    }
    // Copies, because the callbacks below may change the keymap and leave the button pointer
    // stale.
    const std::string key = button->key;
    const kesto::Keymap::Slot slot = button->slot;
    if (keyInputCallback_) {
        // Keys of a text entry may be characters of a password: their count only.
        LOG(TRACE) << "Key input of " << key.size() << " bytes";
        (*keyInputCallback_)(key);
    } else {
        LOG(TRACE) << key;
    }
    // A button without a slot is valid: its key has already gone to the key input callback, if one
    // is set.
    if (slot.empty()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Runs within the touch event, so a slow slot holds up drawing and further touches.
    slot();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed > kSlowCallback) {
        LOG(WARNING) << "Mainloop execution of function takes long time: " << elapsed.count() << " us";
    }
}

void SvgScreenHandler::Unload()
{
    image_.Unload();
}

void SvgScreenHandler::ConnectCallbacks(const std::map<std::string, KeySlot>& callbacks)
{
    std::map<std::string, kesto::Keymap::Slot> bound;
    for (const auto& [key, slot] : callbacks) {
        // Binding the key gives the keymap a slot without arguments: a press on "5" calls
        // slot("5"), so one function can serve many keys.
        bound.emplace(key, sigc::bind(slot, key));
    }
    keymap_.ConnectKeys(bound);
}

void SvgScreenHandler::ApplyVisibility(const std::map<std::string, bool>& layers)
{
    // Layers not named in the map are not passed to the keymap.
    for (const auto& [layer, visible] : layers) {
        if (visible) {
            keymap_.EnableLayer(layer);
        } else {
            keymap_.DisableLayer(layer);
        }
    }
    image_.SetLayerVisibility(layers);
}

}  // namespace korvan::local_ui
