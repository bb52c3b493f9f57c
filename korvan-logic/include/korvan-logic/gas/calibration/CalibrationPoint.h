#pragma once

#include <cmath>
#include <string>
#include <utility>

namespace korvan::gas {

// Stand-in until the calibration procedures are built: one flow calibration
// point, a lid type and a flow rate, and whether it is the first of its run.
class CalibrationPoint {
public:
    CalibrationPoint(std::string lidType, float flowRate) : lidType_(std::move(lidType)), flowRate_(flowRate) {}

    std::string GetLidType() const { return lidType_; }
    float GetFlowRate() const { return flowRate_; }
    // The flow rate without fraction digits.
    std::string GetFlowRateText() const { return std::to_string(std::lround(flowRate_)); }
    // The first point of a run also resets the flow certificate and adjusts the
    // ambient sensor.
    void SetFirstCalibrationPoint() { first_ = true; }
    bool IsFirstCalibrationPoint() const { return first_; }

private:
    std::string lidType_;
    float flowRate_;
    bool first_ = false;
};

}  // namespace korvan::gas
