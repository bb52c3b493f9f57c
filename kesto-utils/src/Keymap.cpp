/*
 * Turns a JSON list of touch areas into buttons and answers which button lies under a point.
 * Buttons keep the document's order, which decides between overlapping areas. Layers hold keys
 * rather than buttons, so switching a layer and binding callbacks both go back to the button list
 * through a lookup by key.
 */
#include "kesto-utils/Keymap.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "kesto-utils/Log.h"

namespace kesto {

Keymap::Keymap(const Json::Value& json)
{
    const Json::Value& buttons = json["Buttons"];
    for (const Json::Value& entry : buttons) {
        // A missing member reads as null and null as 0, so an entry without "left_top" starts at
        // 0,0. A negative number or a string makes asUInt throw, which ends the constructor.
        const Json::Value& leftTop = entry["left_top"];
        const Json::Value& rightBottom = entry["right_bottom"];
        Button button;
        const unsigned coordinates[] = {leftTop[0].asUInt(), leftTop[1].asUInt(), rightBottom[0].asUInt(),
                                        rightBottom[1].asUInt()};
        // A coordinate no screen has would wrap to a negative one.
        if (std::any_of(std::begin(coordinates), std::end(coordinates),
                        [](unsigned c) { return c > static_cast<unsigned>(std::numeric_limits<int>::max()); })) {
            LOG(ERROR) << "Touch button " << entry["key"].asString() << " has a coordinate out of range";
            continue;
        }
        button.left = static_cast<int>(coordinates[0]);
        button.top = static_cast<int>(coordinates[1]);
        button.right = static_cast<int>(coordinates[2]);
        button.bottom = static_cast<int>(coordinates[3]);
        button.key = entry["key"].asString();
        // The layer takes its copy of the key first, because the next line moves the button's
        // contents away.
        layers_[entry["layer"].asString()].push_back(button.key);
        buttons_.push_back(std::move(button));
    }
}

const Keymap::Button* Keymap::FindButton(const Point& p) const
{
    const auto found =
        std::find_if(buttons_.begin(), buttons_.end(), [&p](const Button& b) { return b.enabled && b.Contains(p); });
    return found == buttons_.end() ? nullptr : &*found;
}

// Disabled buttons are found too; otherwise a layer that was switched off could not be switched on
// again.
Keymap::Button* Keymap::FirstWithKey(const std::string& key)
{
    const auto found = std::find_if(buttons_.begin(), buttons_.end(), [&key](const Button& b) { return b.key == key; });
    return found == buttons_.end() ? nullptr : &*found;
}

void Keymap::ConnectKeys(const std::map<std::string, Slot>& callbacks)
{
    // A key without a button is passed over, and a button whose key is not in the map keeps the
    // slot it had, so callbacks can be bound in several calls.
    for (const auto& [key, slot] : callbacks) {
        if (Button* button = FirstWithKey(key)) {
            button->slot = slot;
        }
    }
}

void Keymap::SetLayerEnabled(const std::string& layer, bool enabled)
{
    for (const std::string& key : layers_[layer]) {
        if (Button* button = FirstWithKey(key)) {
            button->enabled = enabled;
        }
    }
}

void Keymap::EnableLayer(const std::string& layer)
{
    SetLayerEnabled(layer, true);
}

void Keymap::DisableLayer(const std::string& layer)
{
    SetLayerEnabled(layer, false);
}

}  // namespace kesto
