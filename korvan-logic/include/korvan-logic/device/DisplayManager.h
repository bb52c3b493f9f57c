#pragma once

#include <functional>
#include <memory>

#include <sigc++/sigc++.h>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"

namespace korvan {
class Settings;
namespace settings {
class Configurations;
}
}  // namespace korvan

struct _XDisplay;

// Switches the display panel on and off.
class IDisplayPower {
public:
    virtual ~IDisplayPower() = default;
    virtual void TurnOnLcd() = 0;
    virtual void TurnOffLcd() = 0;
};

// Switches the panel through the X server's display power management. Each
// switching call opens its own short-lived connection to the default display.
// While switching is disabled (the state after construction) the calls only log
// what they would do. An X server without display power management (a virtual
// frame buffer, a desktop session) leaves the panel as it is, with a log line.
class DisplayController : public IDisplayPower {
public:
    DisplayController();
    ~DisplayController() override;
    DisplayController(const DisplayController&) = delete;
    DisplayController& operator=(const DisplayController&) = delete;

    void SetEnabled(bool enabled) { enabled_ = enabled; }
    bool IsEnabled() const { return enabled_; }

    // Opens the default X display; false, after an error log, when it cannot.
    bool OpenDisplay();
    // Closes the display opened by OpenDisplay.
    bool CloseDisplay();

    void TurnOnLcd() override;
    void TurnOffLcd() override;

private:
    void Switch(bool on);

    _XDisplay* display_ = nullptr;
    bool enabled_ = false;
};

namespace korvan {

// Backlight brightness through the sysfs backlight files, step-by-step dimming
// on a main-loop timer, and the panel through the display power. The paths and
// the dimming time are read from the configuration at each use; the normal
// brightness is the setting "DisplayBrightness" (a fraction of 1).
class DisplayManager {
public:
    enum class DimmingState { Idle = 0, Dimming = 1, Interrupted = 2 };

    static constexpr float kDefaultBrightness = 0.6F;

    DisplayManager(std::shared_ptr<IDisplayPower> displayPower, std::shared_ptr<Settings> settings,
                   std::shared_ptr<settings::Configurations> configurations,
                   std::shared_ptr<kesto::IMainloop> mainloop);
    virtual ~DisplayManager();
    DisplayManager(const DisplayManager&) = delete;
    DisplayManager& operator=(const DisplayManager&) = delete;

    // Writes 1 + max × fraction, capped at the maximum, into the brightness file;
    // so 0 keeps the backlight faintly on. False when a file cannot be used.
    bool SetBacklight(float fraction);
    // Restores the normal brightness. During a dimming only marks it interrupted:
    // its next tick restores the brightness and ends it without its callback.
    bool SetNormalBacklight();
    // Lowers the backlight from the normal brightness to its lowest value in
    // "DimmTimeInSec" seconds, one step per tick, then calls onDimmed once. A
    // second request while dimming is refused and leaves the first one running.
    void StartDimming(sigc::slot<void()> onDimmed, kesto::Duration tickInterval);
    // Ends a running dimming at its next tick, without its callback.
    void Interrupt();
    void SetLcdOn(bool on);
    // One dimming step; false ends the timer.
    bool DimmTick();

    DimmingState GetDimmingState() const { return dimmingState_; }

private:
    float GetNormalBrightness() const;
    bool ReadMaxBrightness();

    std::shared_ptr<IDisplayPower> displayPower_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<settings::Configurations> configurations_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    float currentBrightness_ = kDefaultBrightness;
    float dimmStep_ = 0.0F;
    std::function<void()> onDimmed_;
    DimmingState dimmingState_ = DimmingState::Idle;
    std::unique_ptr<kesto::ITimerTask> dimmTimer_;
    int maxBrightness_ = -1;
};

}  // namespace korvan
