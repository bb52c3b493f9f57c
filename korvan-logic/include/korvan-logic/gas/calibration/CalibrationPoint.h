#pragma once

#include <string>
#include <utility>

namespace korvan::gas {

// Stand-in until the calibration procedures are built: one flow calibration
// point, a lid type and a flow rate.
class CalibrationPoint {
public:
    CalibrationPoint(std::string lidType, float flowRate) : lidType_(std::move(lidType)), flowRate_(flowRate) {}

    const std::string& GetLidType() const { return lidType_; }
    float GetFlowRate() const { return flowRate_; }

private:
    std::string lidType_;
    float flowRate_;
};

}  // namespace korvan::gas
