/*
 * Sets the backlight through a pair of device files, fades it to its lowest level on a timer and
 * passes panel switching on to the display power object. StartDimming computes a step per tick and
 * starts the timer; DimmTick then lowers the brightness until it reaches zero or finds the dimming
 * interrupted. The methods communicate through dimmingState_: SetNormalBacklight and Interrupt
 * only mark a running dimming, and the next tick restores the normal brightness and ends the
 * timer.
 */
#include "korvan-logic/device/DisplayManager.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "kesto-utils/Conversions.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"

namespace korvan {

namespace {

// These defaults apply only when no configurations object was given.
constexpr const char* kDefaultMaxBrightnessPath = "/sys/devices/platform/backlight/backlight/backlight/max_brightness";
constexpr const char* kDefaultBrightnessPath = "/sys/devices/platform/backlight/backlight/backlight/brightness";
constexpr int kDefaultDimmTimeInSec = 3;

}  // namespace

DisplayManager::DisplayManager(std::shared_ptr<IDisplayPower> displayPower, std::shared_ptr<Settings> settings,
                               std::shared_ptr<settings::Configurations> configurations,
                               std::shared_ptr<kesto::IMainloop> mainloop) :
    displayPower_(std::move(displayPower)),
    settings_(std::move(settings)),
    configurations_(std::move(configurations)),
    mainloop_(std::move(mainloop))
{
    currentBrightness_ = GetNormalBrightness();
    // A failed read does not stop construction: maxBrightness_ then stays as it was, and
    // SetBacklight tries again while it is negative.
    try {
        ReadMaxBrightness();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot set backlight brightness: " << e.what();
    }
    LOG(TRACE) << "Construct...";
}

DisplayManager::~DisplayManager() = default;

float DisplayManager::GetNormalBrightness() const
{
    if (!settings_) {
        return kDefaultBrightness;
    }
    return settings_->GetSettingsRepository()->GetSettings().GetValue<float>("DisplayBrightness");
}

// On failure maxBrightness_ is left untouched, so a negative value goes on meaning "not read yet".
bool DisplayManager::ReadMaxBrightness()
{
    const std::string path = configurations_ ? configurations_->GetDisplayController().GetMaxBrightnessDevicePath()
                                             : kDefaultMaxBrightnessPath;
    std::ifstream file(path);
    if (!file.is_open()) {
        LOG(ERROR) << "Could not open device path: " << path;
        return false;
    }
    int value = 0;
    file >> value;
    maxBrightness_ = value;
    return true;
}

bool DisplayManager::SetBacklight(float fraction)
{
    LOG(TRACE) << "Set backlight to " << fraction;
    try {
        if (maxBrightness_ < 0 && !ReadMaxBrightness()) {
            return false;
        }
        const std::string path = configurations_ ? configurations_->GetDisplayController().GetBrightnessDevicePath()
                                                 : kDefaultBrightnessPath;
        std::ofstream file(path);
        if (!file.is_open()) {
            LOG(ERROR) << "Could not open device path: " << path;
            return false;
        }
        // With a maximum of 7, a fraction of 0.6 gives 5.2 and is written as 5. The added 1 keeps
        // fraction 0 at value 1 rather than 0.
        const float scaled = 1.0F + static_cast<float>(maxBrightness_) * fraction;
        // A fraction outside 0..1 (or not a number) still gives a value the driver takes.
        int value = maxBrightness_;
        // The range is checked before the cast, as converting a float that does not fit an int is
        // undefined. With a maximum of 7, fraction 1.0 gives 8 and stays at 7, -3.0 gives -20 and
        // becomes 0, and a NaN takes the maximum.
        if (std::isfinite(scaled) && scaled < static_cast<float>(maxBrightness_)) {
            value = scaled < 0.0F ? 0 : static_cast<int>(scaled);
        }
        file << value;
        // A write to a device file can fail as late as the flush, so the stream is checked only
        // after it.
        file.flush();
        if (!file) {
            LOG(ERROR) << "Could not write device path: " << path;
            return false;
        }
        LOG(TRACE) << "Value written: " << value;
        return true;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot set backlight brightness: " << e.what();
        return false;
    }
}

// During a dimming nothing is written here: the state changes to Interrupted and true is returned,
// and the next DimmTick writes the normal brightness. In the other states it is written at once.
bool DisplayManager::SetNormalBacklight()
{
    LOG(TRACE) << "Dimming status: " << static_cast<int>(dimmingState_);
    if (dimmingState_ == DimmingState::Dimming) {
        dimmingState_ = DimmingState::Interrupted;
        return true;
    }
    const float brightness = GetNormalBrightness();
    LOG(TRACE) << "Reset backlight to: " << brightness;
    return SetBacklight(brightness);
}

// Leaves the Dimming state at once, so StartDimming is accepted directly afterwards. If no new
// dimming begins, the next tick restores the normal brightness.
void DisplayManager::Interrupt()
{
    dimmingState_ = DimmingState::Interrupted;
    LOG(TRACE) << "Set dimming interuption flag";
}

void DisplayManager::StartDimming(sigc::slot<void()> onDimmed, kesto::Duration tickInterval)
{
    // A refused request keeps the running dimming and its callback; the new slot is dropped.
    if (dimmingState_ == DimmingState::Dimming) {
        LOG(ERROR) << "Cannot dimm display multiple times";
        return;
    }
    onDimmed_ = std::move(onDimmed);
    dimmingState_ = DimmingState::Dimming;
    // Starts from the normal brightness, not from where an interrupted dimming had got to.
    currentBrightness_ = GetNormalBrightness();

    // A negative time counts as none: the first tick ends the dimming.
    int seconds = configurations_ ? configurations_->GetDimmTimeInSec() : kDefaultDimmTimeInSec;
    if (seconds < 0) {
        seconds = 0;
    }
    const kesto::Duration dimmTime = kesto::ToDuration(static_cast<float>(seconds));
    // For 3 s and 25 ms ticks this is 120 ticks, so a brightness of 0.6 falls by 0.005 each time.
    // With no whole tick the step is infinite, which avoids a division by zero and brings the
    // first tick below zero.
    const std::int64_t ticks = tickInterval.count() > 0 ? dimmTime.count() / tickInterval.count() : 0;
    dimmStep_ = ticks > 0 ? static_cast<float>(static_cast<double>(currentBrightness_) / static_cast<double>(ticks))
                          : std::numeric_limits<float>::infinity();
    LOG(TRACE) << "Start Dimming";
    if (tickInterval.count() < 0) {
        tickInterval = kesto::Duration::zero();
    }
    dimmTimer_ = mainloop_->CreateTimerTask([this] { return DimmTick(); }, tickInterval);
}

// The result tells the timer whether to go on: false ends it, true asks for another tick.
bool DisplayManager::DimmTick()
{
    LOG(TRACE) << "Dimming Tick";
    // Checked before the brightness is lowered, so an interrupted dimming never calls its
    // callback.
    if (dimmingState_ == DimmingState::Interrupted) {
        LOG(TRACE) << "Dimming Interrupeted";
        SetBacklight(GetNormalBrightness());
        dimmingState_ = DimmingState::Idle;
        return false;
    }
    currentBrightness_ -= dimmStep_;
    if (currentBrightness_ <= 0.0F) {
        LOG(TRACE) << "Finished dimming. Setting brightness to 0";
        currentBrightness_ = 0.0F;
        SetBacklight(0.0F);
        // Idle is set before the callback runs; otherwise a StartDimming from inside it would be
        // refused.
        dimmingState_ = DimmingState::Idle;
        // A copy: the callback may start the next dimming, which replaces it.
        const auto onDimmed = onDimmed_;
        if (onDimmed) {
            onDimmed();
        }
        return false;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(currentBrightness_));
    LOG(TRACE) << "Reducing brightness to " << text;
    SetBacklight(currentBrightness_);
    return true;
}

void DisplayManager::SetLcdOn(bool on)
{
    // Without a display power object, panel switching does nothing.
    if (!displayPower_) {
        return;
    }
    if (on) {
        displayPower_->TurnOnLcd();
    } else {
        displayPower_->TurnOffLcd();
    }
}

}  // namespace korvan
