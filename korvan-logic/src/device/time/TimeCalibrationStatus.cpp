/*
 * Compares the time elapsed on the measuring head's clock with the time elapsed between two NTP
 * answers. Each NTP measurement is bracketed by two head readings, whose midpoint stands for the
 * head's time at that query. GetResult gives nothing until four head and two NTP measurements are
 * present.
 */
#include "korvan-logic/device/time/TimeCalibrationStatus.h"

#include <cmath>

#include "kesto-utils/Log.h"

namespace korvan {
namespace {

// Maps the 32-bit fraction to 0 to 1000 ms: 0x80000000 gives 500 and the largest value gives 1000.
std::int32_t FractionMilliseconds(std::uint32_t fraction)
{
    return static_cast<std::int32_t>(std::round(fraction / 4294967295.0 * 1000.0));
}

}  // namespace

bool TimeCalibrationStatus::IsMeasurementComplete() const
{
    LOG(TRACE) << "Time measurements (Head: " << headMeasurements_.size()
               << ", NTP Server: " << ntpMeasurements_.size() << ")";
    return headMeasurements_.size() == 4 && ntpMeasurements_.size() == 2;
}

std::optional<TimeCalibrationResult> TimeCalibrationStatus::GetResult() const
{
    if (!IsMeasurementComplete()) {
        return std::nullopt;
    }
    const std::uint64_t m01 = (headMeasurements_[0] + headMeasurements_[1]) >> 1;
    const std::uint64_t m23 = (headMeasurements_[2] + headMeasurements_[3]) >> 1;
    const auto headMs = static_cast<std::int64_t>(m23 - m01);

    // Unsigned subtraction stays correct when the 32-bit NTP seconds wrap between the queries:
    // from 4294967290 to 10 it gives 16.
    const std::uint32_t seconds = ntpMeasurements_[1].seconds - ntpMeasurements_[0].seconds;
    // The fraction difference is signed and may borrow from the seconds: 10.9 s to 12.1 s gives
    // 2000 + (100 - 900) = 1200 ms.
    const std::int64_t referenceMs = static_cast<std::int64_t>(seconds) * 1000 +
                                     (FractionMilliseconds(ntpMeasurements_[1].fraction) -
                                      FractionMilliseconds(ntpMeasurements_[0].fraction));

    TimeCalibrationResult result;
    result.targetTime = targetDuration_;
    result.headInterval = std::chrono::milliseconds(headMs);
    result.referenceInterval = std::chrono::milliseconds(referenceMs);
    const double head = static_cast<double>(result.headInterval.count());
    const double reference = static_cast<double>(result.referenceInterval.count());
    // In percent, positive when the head counted more time than the reference.
    result.relativeDeviation = (head - reference) / reference * 100.0;
    // A comparison with NaN is false: a zero reference interval never passes.
    result.passed = static_cast<double>(tolerancePercent_) >= std::fabs(result.relativeDeviation);
    return result;
}

}  // namespace korvan
