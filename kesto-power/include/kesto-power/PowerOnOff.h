#pragma once

#include <memory>

#include "kesto-hal/IGpio.h"

namespace kesto {

// Stand-in until the power switching is built: the power-enable input of the
// board, read to tell whether outside power keeps the instrument on.
class PowerOnOff {
public:
    void SetPowerEnableGpio(std::shared_ptr<IGpio> line) { powerEnable_ = std::move(line); }
    std::shared_ptr<IGpio> GetPowerEnableGpio() const { return powerEnable_; }
    bool IsPowerEnableHigh() const { return powerEnable_ && powerEnable_->GetGpio().value_or(false); }

private:
    std::shared_ptr<IGpio> powerEnable_;
};

}  // namespace kesto
