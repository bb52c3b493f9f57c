#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/json.h>
#include <sigc++/sigc++.h>

#include "kesto-utils/Point.h"

namespace kesto {

// The touch-sensitive rectangles of one screen picture, read from the JSON file
// beside it: finds the button under a touch, binds a function to each named
// button and switches groups of buttons (layers) on and off. Keys are meant to
// be unique; when two buttons share one, binding and switching act on the first.
class Keymap {
public:
    using Slot = sigc::slot<void>;

    struct Button {
        // The rectangle covers left <= x < right and top <= y < bottom.
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
        std::string key;
        Slot slot;
        bool enabled = true;

        bool Contains(const Point& p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    };

    // {"Buttons": [{"left_top": [l, t], "right_bottom": [r, b], "key": "...", "layer": "..."}, ...]}.
    // A missing member reads as 0 or empty; a value of the wrong type (a negative
    // or non-numeric coordinate) makes the JSON library throw its type error.
    explicit Keymap(const Json::Value& json);

    // The earliest enabled button in file order that contains p, or null.
    const Button* FindButton(const Point& p) const;
    // Gives the first button of each key a copy of its slot; keys without a
    // button are ignored, buttons without an entry keep their slot.
    void ConnectKeys(const std::map<std::string, Slot>& callbacks);
    void EnableLayer(const std::string& layer);
    void DisableLayer(const std::string& layer);

    const std::vector<Button>& Buttons() const { return buttons_; }

private:
    Button* FirstWithKey(const std::string& key);
    void SetLayerEnabled(const std::string& layer, bool enabled);

    std::vector<Button> buttons_;
    std::map<std::string, std::vector<std::string>> layers_;
};

}  // namespace kesto
