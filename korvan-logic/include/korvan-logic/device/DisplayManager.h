#pragma once

#include <memory>

namespace korvan {
class Settings;
}

// Switches the display on and off. Switching stays disabled until SetEnabled.
// Stand-in until display power is built.
class DisplayController {
public:
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    bool IsEnabled() const { return enabled_; }

private:
    bool enabled_ = false;
};

namespace korvan {

// Backlight and dimming of the display. Stand-in until display power is built:
// remembers the brightness it last set.
class DisplayManager {
public:
    DisplayManager(std::shared_ptr<DisplayController> controller, std::shared_ptr<Settings> settings) :
        controller_(std::move(controller)), settings_(std::move(settings))
    {
    }

    // Sets the backlight to the "DisplayBrightness" setting and ends dimming.
    void SetNormalBacklight();
    float GetBacklight() const { return backlight_; }
    int GetNormalBacklightCount() const { return normalBacklightCount_; }

private:
    std::shared_ptr<DisplayController> controller_;
    std::shared_ptr<Settings> settings_;
    float backlight_ = 1.0F;
    int normalBacklightCount_ = 0;
};

}  // namespace korvan
