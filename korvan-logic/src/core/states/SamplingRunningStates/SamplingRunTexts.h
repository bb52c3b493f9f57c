#pragma once

// The run's values as the progress screens of a run show them.

#include <cmath>
#include <string>

#include "kesto-utils/EnumTexts.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::core {

inline std::string RunLidText(const WritableSamplingStatus& status)
{
    const auto& point = status.GetCalibrationPoint();
    return point ? point->GetLidType() : std::string();
}

// The whole litres, cut toward zero: "99 L" for 99.9 litres.
inline std::string RunVolumeText(const WritableSamplingStatus& status)
{
    return std::to_string(static_cast<long long>(std::trunc(status.GetVolume()))) + " L";
}

// Always the initial delay, also between the cycles of an SQS run.
inline std::string RunDelayText(const WritableSamplingStatus& status)
{
    return kesto::FormatDurationMinutesSeconds(status.GetInitialDelay());
}

}  // namespace korvan::core
