#pragma once

#include <memory>

#include "kesto-hal/IGpio.h"

namespace kesto {

// The switch of the explosion-protection mode.
class IAtexController {
public:
    virtual ~IAtexController() = default;
    virtual void EnableAtexMode() = 0;
    virtual void DisableAtexMode() = 0;
    virtual bool IsAtexModeEnabled() = 0;
};

// The explosion-protection mode on one output line: low is the mode on, high off.
// The line is driven to the start mode at construction.
class AtexGPIOController : public IAtexController {
public:
    AtexGPIOController(bool atexMode, std::shared_ptr<IGpio> line) : line_(std::move(line)), atexMode_(atexMode)
    {
        if (line_) {
            line_->SetToOutput(!atexMode_);
            line_->SetGpio(!atexMode_);
        }
    }

    void EnableAtexMode() override
    {
        if (line_) {
            line_->SetGpio(false);
        }
        atexMode_ = true;
    }
    void DisableAtexMode() override
    {
        if (line_) {
            line_->SetGpio(true);
        }
        atexMode_ = false;
    }
    bool IsAtexModeEnabled() override { return atexMode_; }

private:
    std::shared_ptr<IGpio> line_;
    bool atexMode_;
};

}  // namespace kesto
