#pragma once

#include <memory>

#include "kesto-hal/IGpio.h"
#include "kesto-utils/Log.h"

namespace kesto {

// The power-enable input of the board, read to tell whether outside power keeps
// the instrument on.
class PowerOnOff {
public:
    PowerOnOff() { LOG(TRACE) << "Construct..."; }

    // Takes the line over and makes it an input.
    void SetPowerEnableGpio(std::shared_ptr<IGpio> line)
    {
        powerEnable_ = std::move(line);
        if (powerEnable_) {
            powerEnable_->SetToInput();
        }
    }
    std::shared_ptr<IGpio> GetPowerEnableGpio() const { return powerEnable_; }
    // A line that cannot be read counts as low.
    bool IsPowerEnableHigh() const
    {
        if (!powerEnable_) {
            LOG(ERROR) << "Power enable pointer is NULL.";
            return false;
        }
        return powerEnable_->GetGpio().value_or(false);
    }

private:
    std::shared_ptr<IGpio> powerEnable_;
};

}  // namespace kesto
