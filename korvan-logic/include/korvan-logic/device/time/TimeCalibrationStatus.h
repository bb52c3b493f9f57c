#pragma once

#include "kesto-utils/Types.h"

namespace korvan {

// Stand-in until the time measurement is built: the target and tolerance of
// one time calibration.
class TimeCalibrationStatus {
public:
    TimeCalibrationStatus(kesto::Duration targetDuration, float tolerancePercent) :
        targetDuration_(targetDuration), tolerancePercent_(tolerancePercent)
    {
    }

    kesto::Duration GetTargetDuration() const { return targetDuration_; }
    float GetTolerancePercent() const { return tolerancePercent_; }

private:
    kesto::Duration targetDuration_;
    float tolerancePercent_;
};

}  // namespace korvan
