#pragma once

#include <memory>
#include <string>

#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"

namespace korvan {

// Command set of the anemometer. Stand-in until the anemometer protocol is built.
class PellanCommands {};

// Turns the anemometer's replies into values. Stand-in until the protocol is built.
class PellanDataTypeConverter {};

// The anemometer as the calibration procedures and the web see it. Stand-in
// until the anemometer is built: keeps its collaborators and the error slot.
class AnemometerController {
public:
    AnemometerController(std::shared_ptr<kesto::IMainloop> mainloop, std::unique_ptr<PellanCommands> commands,
                         std::unique_ptr<PellanDataTypeConverter> converter) :
        mainloop_(std::move(mainloop)), commands_(std::move(commands)), converter_(std::move(converter))
    {
    }
    virtual ~AnemometerController() = default;
    AnemometerController(const AnemometerController&) = delete;
    AnemometerController& operator=(const AnemometerController&) = delete;

    void SetErrorCallback(sigc::slot<void(kesto::ErrorCode)> slot) { errorSlot_ = std::move(slot); }
    const sigc::slot<void(kesto::ErrorCode)>& GetErrorCallback() const { return errorSlot_; }

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<PellanCommands> commands_;
    std::unique_ptr<PellanDataTypeConverter> converter_;
    sigc::slot<void(kesto::ErrorCode)> errorSlot_;
};

// The anemometer's serial port. Stand-in: keeps the device path and opens nothing.
class AnemometerUart {
public:
    explicit AnemometerUart(std::string devicePath) : devicePath_(std::move(devicePath)) {}
    const std::string& GetDevicePath() const { return devicePath_; }

private:
    std::string devicePath_;
};

}  // namespace korvan
