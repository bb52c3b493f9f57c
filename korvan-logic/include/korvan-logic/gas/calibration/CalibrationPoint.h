#pragma once

#include <cmath>
#include <string>
#include <utility>

namespace korvan::gas {

// Stand-in until the calibration procedures are built: one flow calibration
// point, a lid type and a flow rate in an operation mode (0 SLPM, 1 LPM, 2 NLPM,
// 3 RPML) on an adjustment slot, and whether it is the first of its run.
class CalibrationPoint {
public:
    CalibrationPoint(std::string lidType, float flowRate) : lidType_(std::move(lidType)), flowRate_(flowRate) {}
    CalibrationPoint(std::string lidType, float flowRate, int operationMode, int adjustmentSlot) :
        lidType_(std::move(lidType)), flowRate_(flowRate), operationMode_(operationMode), adjustmentSlot_(adjustmentSlot)
    {
    }

    int GetOperationMode() const { return operationMode_; }
    int GetAdjustmentSlot() const { return adjustmentSlot_; }
    std::string GetOperationModeName() const
    {
        static const char* const names[] = {"SLPM", "LPM", "NLPM", "RPML"};
        return operationMode_ >= 0 && operationMode_ <= 3 ? names[operationMode_] : "Undefined";
    }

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
    int operationMode_ = 0;
    int adjustmentSlot_ = 0;
    bool first_ = false;
};

}  // namespace korvan::gas
