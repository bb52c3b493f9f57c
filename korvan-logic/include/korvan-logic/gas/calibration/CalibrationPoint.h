#pragma once

#include <cstdint>
#include <string>

namespace korvan::gas {

// One operating point of the sampling head: a lid type at a flow rate in an
// operation mode, with the head's adjustment slot that holds the flow-sensor
// adjustment for it. Shared as std::shared_ptr and never changed after
// construction, except that the first point of a calibration run is marked.
class CalibrationPoint {
public:
    // operationMode is a Head::OperationMode value: 0 SLPM, 1 LPM, 2 NLPM, 3 RPML.
    CalibrationPoint(std::string lidType, float flowRate, std::uint8_t operationMode = 0, std::int32_t adjustmentSlot = 0);

    std::string GetLidType() const { return lidType_; }
    // Litres per minute, in the unit of the operation mode.
    float GetFlowRate() const { return flowRate_; }
    std::int32_t GetAdjustmentSlot() const { return adjustmentSlot_; }
    std::uint8_t GetOperationMode() const { return operationMode_; }
    // "SLPM", "LPM", "NLPM", "RPML"; "Undefined" for any other mode.
    std::string GetOperationModeName() const;
    // The flow rate with no decimals, as printf's "%.0f" writes it (an exact half
    // goes to the even neighbour: 28.5 gives "28").
    std::string GetFlowRateText() const;

    // The first point of a run also resets the flow certificate and adjusts the
    // ambient sensor. Once set, the mark stays.
    void SetFirstCalibrationPoint() { first_ = true; }
    bool IsFirstCalibrationPoint() const { return first_; }

    // Same lid (byte for byte) and flow rates closer than 1e-5; mode, slot and the
    // first-point mark take no part. A NaN flow equals nothing, itself included.
    bool operator==(const CalibrationPoint& other) const;
    bool operator!=(const CalibrationPoint& other) const { return !(*this == other); }

private:
    std::string lidType_;
    float flowRate_;
    std::uint8_t operationMode_;
    std::int32_t adjustmentSlot_;
    bool first_ = false;
};

// Whether a calibration run measures the head before any adjustment or after it.
enum class CalibrationType : std::int32_t { kAsFound = 0, kAsLeft = 1 };

// "As-Found" for 0, "As-Left" for 1, "Invalid type" for anything else.
std::string CalibrationTypeToString(std::int32_t type);

}  // namespace korvan::gas
