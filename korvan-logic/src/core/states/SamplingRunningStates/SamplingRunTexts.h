#pragma once

// The run's values as the progress screens of a run show them, and the head's
// state as the run's log lines name it.

#include <cmath>
#include <string>

#include "kesto-utils/EnumTexts.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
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

inline const char* HeadStateName(gas::SimpleHeadState state)
{
    switch (state) {
        case gas::SimpleHeadState::Undefined:
            return "Undefined";
        case gas::SimpleHeadState::Idle:
            return "Idle";
        case gas::SimpleHeadState::StartMeasuring:
            return "StartMeasuring";
        case gas::SimpleHeadState::Measuring:
            return "Measuring";
        case gas::SimpleHeadState::StartCalibrating:
            return "StartCalibrating";
        case gas::SimpleHeadState::StopMeasuring:
            return "StopMeasuring";
        case gas::SimpleHeadState::Calibrating:
            return "Calibrating";
        case gas::SimpleHeadState::SelfTest:
            return "SelfTest";
        case gas::SimpleHeadState::Error:
            return "Error";
    }
    return "Unknown";
}

}  // namespace korvan::core
