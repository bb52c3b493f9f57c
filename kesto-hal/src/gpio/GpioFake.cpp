/*
 * Provides GPIO lines that exist only in memory: a line remembers its level, logs direction
 * changes and reports level changes to a slot. The controller creates such lines on request, and
 * the maker hands out one shared controller.
 */
#include "kesto-hal/GpioFake.h"

#include "kesto-utils/Log.h"

namespace kesto {

GpioFake::GpioFake(std::string name) : name_(std::move(name)) {}

bool GpioFake::SetToInput()
{
    LOG(INFO) << "GPIO " << name_ << " set to input.";
    return true;
}

// Stores the level without calling the slot; only SetGpio reports changes.
bool GpioFake::SetToOutput(bool defaultLevel)
{
    level_ = defaultLevel;
    LOG(INFO) << "GPIO " << name_ << " set to output " << (defaultLevel ? "high" : "low") << ".";
    return true;
}

bool GpioFake::SetGpio(bool level)
{
    const bool changed = level != level_;
    // Stored before the slot runs, so a slot that reads the line sees the new level.
    level_ = level;
    if (changed && !valueChanged_.empty() && !valueChanged_.blocked()) {
        valueChanged_(level);
    }
    return true;
}

bool GpioFake::GetGpio(bool* level)
{
    if (level != nullptr) {
        *level = level_;
    }
    return true;
}

std::optional<bool> GpioFake::GetGpio()
{
    return level_;
}

void GpioFake::SetValueChangedCallback(sigc::slot<void(bool)> slot)
{
    valueChanged_ = std::move(slot);
}

// Makes a new object on each call, so the same chip and line numbers give independent lines.
std::shared_ptr<IGpio> GpioControllerFake::CreateGpio(unsigned chip, unsigned line)
{
    return std::make_shared<GpioFake>("C" + std::to_string(chip) + "-L" + std::to_string(line));
}

std::shared_ptr<IGpio> GpioControllerFake::GenerateGpio(unsigned chip, unsigned line)
{
    return CreateGpio(chip, line);
}

std::shared_ptr<GpioControllerFakeMaker> GpioControllerFakeMaker::GetInstance()
{
    static const std::shared_ptr<GpioControllerFakeMaker> instance = std::make_shared<GpioControllerFakeMaker>();
    return instance;
}

}  // namespace kesto
