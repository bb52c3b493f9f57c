/*
 * Describes one flow point to calibrate and supplies the texts for its operation mode, its flow
 * and the calibration type; unknown codes map to a fixed text instead of failing.
 */
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace korvan::gas {

CalibrationPoint::CalibrationPoint(std::string lidType, float flowRate, std::uint8_t operationMode,
                                   std::int32_t adjustmentSlot) :
    lidType_(std::move(lidType)), flowRate_(flowRate), operationMode_(operationMode), adjustmentSlot_(adjustmentSlot)
{
}

std::string CalibrationPoint::GetOperationModeName() const
{
    switch (operationMode_) {
    case 0:
        return "SLPM";
    case 1:
        return "LPM";
    case 2:
        return "NLPM";
    case 3:
        return "RPML";
    default:
        return "Undefined";
    }
}

std::string CalibrationPoint::GetFlowRateText() const
{
    char text[64];
    // Rounds to a whole number, with halves going to the even neighbour: 28.5 gives 28 and 29.5
    // gives 30.
    std::snprintf(text, sizeof(text), "%.0f", static_cast<double>(flowRate_));
    return text;
}

// Operation mode and slot are left out, so points that differ only there count as equal; flows
// match within 1e-5.
bool CalibrationPoint::operator==(const CalibrationPoint& other) const
{
    // A NaN difference is not less than anything, so NaN flows never compare equal.
    return lidType_ == other.lidType_ && std::fabs(flowRate_ - other.flowRate_) < 1e-5F;
}

std::string CalibrationTypeToString(std::int32_t type)
{
    switch (type) {
    case static_cast<std::int32_t>(CalibrationType::kAsFound):
        return "As-Found";
    case static_cast<std::int32_t>(CalibrationType::kAsLeft):
        return "As-Left";
    default:
        return "Invalid type";
    }
}

}  // namespace korvan::gas
