#pragma once

#include <memory>
#include <optional>

namespace kesto {

// One digital line: direction, level, reading.
class IGpio {
public:
    virtual ~IGpio() = default;
    virtual bool SetToInput() = 0;
    virtual bool SetToOutput(bool defaultLevel) = 0;
    virtual bool SetGpio(bool level) = 0;
    // Writes the level when the pointer is not null; false when it cannot be read.
    virtual bool GetGpio(bool* level) = 0;
    virtual std::optional<bool> GetGpio() = 0;
};

// Hands out one line object per (chip number, line number).
class IGpioController {
public:
    virtual ~IGpioController() = default;
    virtual std::shared_ptr<IGpio> GenerateGpio(unsigned chip, unsigned line) = 0;
};

}  // namespace kesto
