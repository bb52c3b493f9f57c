/*
 * Drives real GPIO lines through libgpiod. The controller opens chips on first use, keeps them
 * open and hands out each line once; the resulting object then requests its line as input or
 * output before reading or setting it. The chips own the line handles, so a line object must not
 * be used after its controller is gone.
 */
#include "kesto-hal/GpioHw.h"

#include <gpiod.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "kesto-utils/Log.h"

namespace kesto {

GpioHw::GpioHw(gpiod_line* line, std::string name) : line_(line), name_(std::move(name))
{
    LOG(TRACE) << "Construct...";
}

void GpioHw::ReleaseIfUsed()
{
    // Drops this process's earlier request so that the line can change direction.
    if (gpiod_line_is_used(line_)) {
        gpiod_line_release(line_);
    }
}

// After a failed request the line stays unrequested, because the earlier request has already been
// dropped.
bool GpioHw::SetToInput()
{
    ReleaseIfUsed();
    if (gpiod_line_request_input(line_, name_.c_str()) < 0) {
        LOG(ERROR) << "GPIO " << name_ << " could not be requested as input!";
        return false;
    }
    LOG(DEBUG) << "Requested GPIO " << name_ << " as input.";
    return true;
}

bool GpioHw::SetToOutput(bool defaultLevel)
{
    ReleaseIfUsed();
    // The level is part of the request, so the line starts at it without a separate set call.
    if (gpiod_line_request_output(line_, name_.c_str(), defaultLevel ? 1 : 0) < 0) {
        LOG(ERROR) << "GPIO " << name_ << " could not be requested as output!";
        return false;
    }
    LOG(DEBUG) << "Requested GPIO " << name_ << " as output, default:" << (defaultLevel ? 1 : 0);
    return true;
}

// Needs a successful SetToOutput first; libgpiod refuses to set a line that was not requested.
bool GpioHw::SetGpio(bool level)
{
    if (gpiod_line_set_value(line_, level ? 1 : 0) < 0) {
        LOG(ERROR) << "GPIO " << name_ << " could not be set. Error Number: " << errno;
        return false;
    }
    LOG(DEBUG) << name_ << " GPIO set to " << (level ? 1 : 0);
    return true;
}

// On a failed read the caller's variable keeps its value. A null pointer is accepted and only
// tests whether the line can be read.
bool GpioHw::GetGpio(bool* level)
{
    const auto value = GetGpio();
    if (!value) {
        return false;
    }
    if (level != nullptr) {
        *level = *value;
    }
    return true;
}

std::optional<bool> GpioHw::GetGpio()
{
    const int value = gpiod_line_get_value(line_);
    // libgpiod returns 0 or 1 for the level and -1 for an error.
    if (value < 0) {
        LOG(ERROR) << "GPIO " << name_ << " could not be read! Error Number: " << errno;
        return std::nullopt;
    }
    return value != 0;
}

GpioControllerHw::GpioControllerHw() : GpioControllerHw(kDefaultChipPathPrefix) {}

GpioControllerHw::GpioControllerHw(std::string chipPathPrefix) : chipPathPrefix_(std::move(chipPathPrefix)) {}

GpioControllerHw::~GpioControllerHw()
{
    // Closing a chip releases the lines requested on it.
    for (auto& [number, chip] : chips_) {
        gpiod_chip_close(chip);
        LOG(DEBUG) << "GPIO chip " << number << " has been closed.";
    }
}

// Throws std::runtime_error if the chip or line cannot be opened or the line was handed out
// before.
std::shared_ptr<IGpio> GpioControllerHw::GenerateGpio(unsigned chip, unsigned line)
{
    auto found = chips_.find(chip);
    if (found == chips_.end()) {
        const std::string path = chipPathPrefix_ + std::to_string(chip);
        gpiod_chip* opened = gpiod_chip_open(path.c_str());
        if (opened == nullptr) {
            throw std::runtime_error("GPIO chip " + std::to_string(chip) + " could not be opened!");
        }
        // Only an opened chip is stored, so a failed one is tried again on the next request.
        found = chips_.emplace(chip, opened).first;
        LOG(DEBUG) << "GPIO chip " << chip << " has been opened.";
    }
    gpiod_line* handle = gpiod_chip_get_line(found->second, line);
    if (handle == nullptr) {
        throw std::runtime_error("GPIO line " + std::to_string(line) + " of chip " + std::to_string(chip) +
                                 " could not be opened!");
    }
    // An open chip returns the same handle for the same line, so comparing pointers finds
    // duplicates. Entries are not removed, so a line stays taken even after its GpioHw is
    // destroyed.
    if (std::find(linesHandedOut_.begin(), linesHandedOut_.end(), handle) != linesHandedOut_.end()) {
        throw std::runtime_error("GPIO line " + std::to_string(line) + " of chip " + std::to_string(chip) +
                                 " has already been used!");
    }
    linesHandedOut_.push_back(handle);
    return std::make_shared<GpioHw>(handle, "C" + std::to_string(chip) + "-L" + std::to_string(line));
}

std::shared_ptr<GpioControllerHwMaker> GpioControllerHwMaker::GetInstance()
{
    static const std::shared_ptr<GpioControllerHwMaker> instance = std::make_shared<GpioControllerHwMaker>();
    return instance;
}

}  // namespace kesto
