#pragma once

#include <cstdint>

namespace korvan::gas {

// Stand-in until the calibration procedures are built: the record of one
// point's calibration, so far only its operation mode and tolerances.
class CalibrationStatus {
public:
    // Tolerances as fractions (0.00025 for 0.025 percent).
    CalibrationStatus(std::uint8_t operationMode, float lowFlowTolerance, float highFlowTolerance) :
        operationMode_(operationMode), lowFlowTolerance_(lowFlowTolerance), highFlowTolerance_(highFlowTolerance)
    {
    }

    std::uint8_t GetOperationMode() const { return operationMode_; }
    float GetLowFlowTolerance() const { return lowFlowTolerance_; }
    float GetHighFlowTolerance() const { return highFlowTolerance_; }

private:
    std::uint8_t operationMode_;
    float lowFlowTolerance_;
    float highFlowTolerance_;
};

}  // namespace korvan::gas
