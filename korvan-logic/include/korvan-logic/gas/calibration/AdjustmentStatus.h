#pragma once

namespace korvan::gas {

// Stand-in until the calibration procedures are built: the record of one
// point's flow adjustment, empty so far.
class AdjustmentStatus {
public:
    AdjustmentStatus() = default;
};

}  // namespace korvan::gas
