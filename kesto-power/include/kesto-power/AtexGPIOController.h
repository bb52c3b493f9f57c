#pragma once

#include <memory>

#include "kesto-hal/IGpio.h"

namespace kesto {

// The explosion-protection mode output: driven to the mode at construction.
class AtexGPIOController {
public:
    AtexGPIOController(bool atexMode, std::shared_ptr<IGpio> line) : atexMode_(atexMode), line_(std::move(line))
    {
        if (line_) {
            line_->SetToOutput(atexMode_);
            line_->SetGpio(atexMode_);
        }
    }

    bool IsAtexMode() const { return atexMode_; }
    void SetAtexMode(bool mode)
    {
        atexMode_ = mode;
        if (line_) {
            line_->SetGpio(mode);
        }
    }

private:
    bool atexMode_;
    std::shared_ptr<IGpio> line_;
};

}  // namespace kesto
