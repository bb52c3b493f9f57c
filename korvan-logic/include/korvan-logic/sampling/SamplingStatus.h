#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/gas/Exception.h"

namespace korvan {

namespace gas {
class CalibrationPoint;
}
class SamplingResultController;

// The status fields of one sampling run, shared by the running status and the
// summary of a finished run. Times are the local wall clock stored as if it
// were UTC. Copies share the calibration point, the warning set and the result.
struct SamplingStatus {
    kesto::DateTime startTime = 0;
    kesto::DateTime endTime = 0;
    std::string timeZone;
    float volume = 0.0F;
    int cycles = 0;
    std::chrono::seconds interCycleDelay{0};
    std::shared_ptr<gas::CalibrationPoint> calibrationPoint;
    std::shared_ptr<std::set<Head::ExceptionType>> warnings;
    std::chrono::seconds initialDelay{0};
    std::string lidType;
    std::shared_ptr<SamplingResultController> result;
    std::optional<std::string> plateBarcode;
    std::optional<std::string> lidBarcode;
    std::optional<std::string> locationBarcode;
    std::optional<std::string> samplingNote;
    std::optional<kesto::ErrorCode> errorCode;
    std::optional<gas::Exception> headException;
    // Litres drawn as last known: kept while a run is under way, so that a run
    // cut off by a crash says how far it got. Stored only when known.
    std::optional<float> volumeDrawn;
    // Seconds the wall clock was set forward (negative: back) while the run
    // went on; its end time and duration come from the monotonic clock.
    // Stored only when the clock was set.
    std::optional<kesto::DateTime> clockStep;
};

}  // namespace korvan
