#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kesto-utils/Types.h"
#include "korvan-logic/device/time/NTPClient.h"

namespace korvan {

struct TimeCalibrationResult {
    kesto::Duration targetTime{};
    kesto::Duration headInterval{};
    kesto::Duration referenceInterval{};
    double relativeDeviation = 0;  // percent
    bool passed = false;
};

// The readings of one time calibration: four head clock readings (two around
// each of two server queries) and the two server timestamps, and the verdict
// they give against the tolerance.
class TimeCalibrationStatus {
public:
    TimeCalibrationStatus(kesto::Duration targetDuration, float tolerancePercent) :
        targetDuration_(targetDuration), tolerancePercent_(tolerancePercent)
    {
    }

    kesto::Duration GetTargetDuration() const { return targetDuration_; }
    float GetTolerancePercent() const { return tolerancePercent_; }

    void AddHeadMeasurement(std::uint64_t milliseconds) { headMeasurements_.push_back(milliseconds); }
    void AddNtpMeasurement(const NTPTimeStamp& time) { ntpMeasurements_.push_back(time); }

    // Exactly four head readings and two server timestamps.
    bool IsMeasurementComplete() const;
    // Empty until the measurement is complete. A reference interval of zero
    // never passes.
    std::optional<TimeCalibrationResult> GetResult() const;

private:
    kesto::Duration targetDuration_;
    float tolerancePercent_;
    std::vector<std::uint64_t> headMeasurements_;
    std::vector<NTPTimeStamp> ntpMeasurements_;
};

}  // namespace korvan
