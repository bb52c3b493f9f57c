#include "kesto-utils/Log.h"
#include "korvan-logic/device/DisplayManager.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

DisplayController::DisplayController()
{
    LOG(TRACE) << "Construct...";
}

DisplayController::~DisplayController()
{
    if (display_ != nullptr) {
        CloseDisplay();
    }
}

bool DisplayController::OpenDisplay()
{
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
        LOG(ERROR) << "Could not open display!";
        return false;
    }
    return true;
}

bool DisplayController::CloseDisplay()
{
    if (display_ == nullptr) {
        return true;
    }
    if (XCloseDisplay(display_) == 0) {
        display_ = nullptr;
        return true;
    }
    LOG(ERROR) << "Could not close display!";
    return false;
}

void DisplayController::TurnOnLcd()
{
    Switch(true);
}

void DisplayController::TurnOffLcd()
{
    Switch(false);
}

void DisplayController::Switch(bool on)
{
    if (!enabled_) {
        LOG(DEBUG) << (on ? "Display would be switched on." : "Display would be switched off.");
        return;
    }
    if (!OpenDisplay()) {
        return;
    }
    // Forcing a level on a server without the extension raises an X error that
    // ends the process, so the extension is asked for first.
    int eventBase = 0;
    int errorBase = 0;
    if (DPMSQueryExtension(display_, &eventBase, &errorBase) == 0 || DPMSCapable(display_) == 0) {
        LOG(WARNING) << "Display power management is not available on this X server; display left as it is";
    } else {
        DPMSForceLevel(display_, on ? DPMSModeOn : DPMSModeOff);
        XFlush(display_);
        LOG(DEBUG) << (on ? "Display turned on." : "Display turned off.");
    }
    CloseDisplay();
}
