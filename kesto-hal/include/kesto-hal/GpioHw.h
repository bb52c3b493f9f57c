#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kesto-hal/IGpio.h"

struct gpiod_chip;
struct gpiod_line;

namespace kesto {

// A line of a GPIO character device. The line handle belongs to the controller's
// chip; the line is requested from the kernel by the first direction call.
class GpioHw : public IGpio {
public:
    GpioHw(gpiod_line* line, std::string name);

    bool SetToInput() override;
    bool SetToOutput(bool defaultLevel) override;
    bool SetGpio(bool level) override;
    bool GetGpio(bool* level) override;
    std::optional<bool> GetGpio() override;

    const std::string& GetName() const { return name_; }

private:
    void ReleaseIfUsed();

    gpiod_line* line_;
    std::string name_;
};

// Opens GPIO chips by number on first use and hands out each line once for the
// life of the controller. Failures throw std::runtime_error.
class GpioControllerHw : public IGpioController {
public:
    static constexpr const char* kDefaultChipPathPrefix = "/dev/gpiochip";

    GpioControllerHw();
    // Chip n is the character device at chipPathPrefix followed by n.
    explicit GpioControllerHw(std::string chipPathPrefix);
    ~GpioControllerHw() override;
    GpioControllerHw(const GpioControllerHw&) = delete;
    GpioControllerHw& operator=(const GpioControllerHw&) = delete;

    std::shared_ptr<IGpio> GenerateGpio(unsigned chip, unsigned line) override;

private:
    std::string chipPathPrefix_;
    std::map<unsigned, gpiod_chip*> chips_;
    std::vector<gpiod_line*> linesHandedOut_;
};

// The one hardware controller of the process.
class GpioControllerHwMaker : public GpioControllerHw {
public:
    static std::shared_ptr<GpioControllerHwMaker> GetInstance();
};

}  // namespace kesto
