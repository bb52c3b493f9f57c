#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <sigc++/sigc++.h>

#include "kesto-utils/Keymap.h"
#include "kesto-utils/Point.h"
#include "korvan-logic/local_ui/Image.h"

namespace korvan::local_ui {

class Screen;
class SvgScreen;

// One named screen: its picture, its touch map and the field values, layers and
// callbacks the states give it. Shows itself through the frame, framed under the
// top bar when the picture is lower than 215 pixels, full screen otherwise, and
// turns touches on its picture into button keys.
class SvgScreenHandler : public sigc::trackable {
public:
    using KeySlot = sigc::slot<void(std::string)>;
    using KeyInputSlot = sigc::slot<void(const std::string&)>;

    SvgScreenHandler(const Image& image, const kesto::Keymap& keymap, std::shared_ptr<Screen> screen);

    void Show();
    void ShowWithCallbacks(const std::map<std::string, KeySlot>& callbacks);
    void ShowWithVisibility(const std::map<std::string, bool>& layers);
    void ShowWithVisibilityAndCallbacks(const std::map<std::string, bool>& layers,
                                        const std::map<std::string, KeySlot>& callbacks);

    // Replaces the field values (stored XML-escaped) and rebuilds the picture
    // text from the file's, so earlier layer changes are undone; does not render.
    // Values are shown literally; only the values of the keys in templates (texts
    // the builders translate, such as "MOUNT LID TYPE ${lid_type}") have their
    // placeholders filled from the other values.
    void SetValues(const std::map<std::string, std::string>& values, const std::set<std::string>& templates = {});
    // Show or hide a layer with its buttons; do not render.
    void ShowLayer(const std::string& layer);
    void HideLayer(const std::string& layer);

    // Render the current picture into the widget that last showed this handler,
    // which then sends its touches here again. Nothing happens before the first show.
    void Update();
    void UpdateVisibility(const std::map<std::string, bool>& layers);

    // Sees every key touched on this screen, before the button's own callback.
    void SetKeyInputCallback(const KeyInputSlot& callback);

    void ShowSvgScreen();
    // Handles one touch at a point of the picture.
    void Callback(kesto::Point point);
    void Unload();

    // The picture text as it would be rendered now.
    std::string GetFinalSVGData() { return image_.GetFinalSVGData(); }
    const std::map<std::string, std::string>& GetValues() const { return values_; }

private:
    void ConnectCallbacks(const std::map<std::string, KeySlot>& callbacks);
    void ApplyVisibility(const std::map<std::string, bool>& layers);
    std::function<void(kesto::Point)> TouchFunction();

    Image image_;
    kesto::Keymap keymap_;
    std::shared_ptr<SvgScreen> shownWidget_;
    std::shared_ptr<Screen> screen_;
    std::map<std::string, std::string> values_;
    std::set<std::string> templates_;
    std::optional<KeyInputSlot> keyInputCallback_;
};

}  // namespace korvan::local_ui
