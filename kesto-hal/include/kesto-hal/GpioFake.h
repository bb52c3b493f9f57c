#pragma once

#include <string>

#include <sigc++/sigc++.h>

#include "kesto-hal/IGpio.h"

namespace kesto {

// A simulated line that keeps its level in memory.
class GpioFake : public IGpio {
public:
    explicit GpioFake(std::string name);

    bool SetToInput() override;
    bool SetToOutput(bool defaultLevel) override;
    // Calls the value-changed slot (unless blocked) when the level changes.
    bool SetGpio(bool level) override;
    bool GetGpio(bool* level) override;
    std::optional<bool> GetGpio() override;

    void SetValueChangedCallback(sigc::slot<void(bool)> slot);
    const std::string& GetName() const { return name_; }

private:
    bool level_ = false;
    std::string name_;
    sigc::slot<void(bool)> valueChanged_;
};

// Hands out a new simulated line for every request; never refuses.
class GpioControllerFake : public IGpioController {
public:
    static std::shared_ptr<IGpio> CreateGpio(unsigned chip, unsigned line);
    std::shared_ptr<IGpio> GenerateGpio(unsigned chip, unsigned line) override;
};

// The one simulated controller of the process.
class GpioControllerFakeMaker : public GpioControllerFake {
public:
    static std::shared_ptr<GpioControllerFakeMaker> GetInstance();
};

}  // namespace kesto
